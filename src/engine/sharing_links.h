#pragma once
// What the sharing control reaches outside the engine, and its own state in the engine.
// The application fills the links with the share sender "pantalla", the pointer thread
// "puntero", the picker's preview threads, the shared sound and the window helpers; an
// empty link does nothing, so a headless engine shares nothing and records the rest.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>

#include "src/engine/call_command.h"
#include "src/engine/call_event.h"
#include "src/engine/call_state.h"
#include "src/engine/share_area.h"
#include "src/wasapi/shared_audio.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/stop_flag.h"

namespace vokari::media {
class NativeVideoSource;
}

namespace vokari::engine {

using rt::StopFlag;

// Everything "pantalla" starts with apart from the share area and the two screen video
// sources, which the application gives to the starter itself.
struct ScreenShareStart {
  ShareChoice choice;
  StopFlag stop;               // this share's
  StopFlag share_active;       // any share runs
  StopFlag hardware_encoding;  // cleared for good by an encoder failure
  std::shared_ptr<std::atomic<std::uint32_t>> configured_fps;
  std::uint32_t bitrate_cap = 10'000'000;
  SharedCallHandle shared;
  rt::QueueSender<CallEvent> events;
  // The engine's share area (the process's), which "pantalla" writes for every frame.
  std::shared_ptr<SharedShareArea> area;
};

// The two sources the track "pantalla" is made on: raw pictures that the media library
// encodes, and access units of our own encoder. Both or neither.
struct ScreenVideoSources {
  std::shared_ptr<media::NativeVideoSource> raw;
  std::shared_ptr<media::NativeVideoSource> encoded;
};

struct SharingLinks {
  // The sources "pantalla" feeds and the published track is made on; without them no
  // screen track is published.
  ScreenVideoSources screen_sources;
  // Starts "pantalla"; it ends by itself once its stop flag is raised.
  std::function<void(ScreenShareStart start)> start_screen_sender;
  // Starts "puntero" on the same stop flag.
  std::function<void(StopFlag stop, rt::QueueSender<CallEvent> events)> start_pointer_thread;
  // Starts the picker's list and preview threads on the record; gives their stop flag.
  std::function<StopFlag(SharedCallHandle shared)> start_picker_threads;
  // Keeps the main window ("Vokari") out of screen captures, or lets it back in.
  std::function<void(bool excluded)> set_main_window_excluded;
  // Whether a window is minimised, and bringing it back.
  std::function<bool(std::uint64_t window)> window_minimised;
  std::function<void(std::uint64_t window)> restore_window;
  // Whether the hardware encoder can be made at all; asked once per engine.
  std::function<bool()> hardware_encoder_probe;
  // Makes the shared-sound capture on the engine's hooks; the engine makes it once, at the
  // first request to share sound, and owns it. Without it no sound is shared.
  std::function<std::unique_ptr<wasapi::SharedAudio>(wasapi::SharedAudioHooks hooks)> make_shared_audio;
};

// The sharing control's state in the engine.
// A thread that ends once its stop flag is raised: raised and joined when replaced or dropped.
struct FlaggedThread {
  StopFlag stop;
  std::thread thread;

  FlaggedThread() = default;
  FlaggedThread(StopFlag s, std::thread t) : stop(std::move(s)), thread(std::move(t)) {}
  FlaggedThread(FlaggedThread&&) = default;
  FlaggedThread& operator=(FlaggedThread&& other) {
    finish();
    stop = std::move(other.stop);
    thread = std::move(other.thread);
    return *this;
  }
  ~FlaggedThread() { finish(); }
  void finish() {
    if (stop) stop->store(true, std::memory_order_release);
    if (thread.joinable()) thread.join();
    stop.reset();
  }
};

struct SharingControl {
  StopFlag share_stop;                 // present while a share runs
  FlaggedThread pointer;               // "puntero" of the running share, when the engine starts it itself
  StopFlag preview_stop;               // present while the picker's threads run
  bool hardware_failed = false;        // set by the first encoder failure, never cleared
  std::optional<bool> hardware_probe;  // the probe's answer once it has run
  // The sharing settings: the quality (0 balanced, 1 sharpness, 2 fluidity) and whether the
  // hardware encoder is wanted, which counts from the next share.
  ShareQuality quality = 0;
  bool hardware_wanted = false;
  // Whether the current "pantalla" publication was made for the hardware encoder.
  bool published_with_hardware = false;
  // The shared-sound capture once made, whether it runs, and since when it has been quiet.
  std::unique_ptr<wasapi::SharedAudio> shared_audio;
  bool shared_sound_capture = false;
  std::optional<rt::MonoTime> shared_sound_quiet_since;
};

}  // namespace vokari::engine
