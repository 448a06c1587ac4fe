#pragma once
// The call engine's private state. One `CallEngine` exists per engine: it is built by the
// engine task and touched by that task alone; what the window needs is copied into the
// shared call record, what worker threads need is handed to them as shared flags,
// counters and handles when they start.
//
// Everything the process has once (the mixer with its voice gain, the chosen audio
// devices, the level meters, the repaint handle) reaches the engine through its inputs,
// never through globals: several engines can run in one process, each with its own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/engine/admission_records.h"
#include "src/engine/call_event.h"
#include "src/engine/call_state.h"
#include "src/engine/control_records.h"
#include "src/engine/data_path_records.h"
#include "src/engine/signalling_link.h"
#include "src/engine/engine_time.h"
#include "src/engine/media_room_records.h"
#include "src/engine/microphone_records.h"
#include "platform/input/input_worker.h"
#include "platform/input/pointer_report.h"
#include "src/engine/file_records.h"
#include "src/engine/data_publisher.h"
#include "src/engine/room_statistics.h"
#include "src/engine/share_area.h"
#include "src/engine/sharing_links.h"
#include "src/mixer/mixer.h"
#include "src/proto/gate.h"
#include "src/proto/keys.h"
#include "src/wasapi/microphone.h"
#include "src/wasapi/playout.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/stop_flag.h"

namespace vokari::engine {

// How the engine reaches the sound devices. The application start hands in the device
// threads; a headless engine (tests, a call without sound) gets threads that do nothing.
struct EngineMedia {
  // Starts the playout and echo-reference threads on `mixer`; they end once `stop` is
  // raised.
  std::function<wasapi::AudioThreads(rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer)> start_audio_threads;
  // The body of one microphone thread "microfono"; returns once the context's stop flag
  // is raised.
  std::function<void(wasapi::MicContext context)> microphone_body;
  // Makes a direct audio source with that rate and channel count (the voice and
  // shared-sound sources); may give nothing when there is no media library.
  std::function<std::shared_ptr<wasapi::DirectAudioSource>(std::uint32_t rate, std::uint32_t channels)>
      make_audio_source;
  // The device lists, default names and stored noise profile for the settings page.
  std::function<wasapi::AudioSettings()> refresh_audio_settings;
  // What a microphone thread builds its processing from.
  std::shared_ptr<wasapi::PushToTalkKeys> push_to_talk_keys;
  wasapi::ProcessorFactory make_processor;
  // The share sender, pointer and picker threads, shared sound and window helpers.
  SharingLinks share;
};

// Media for an engine without sound devices: no playout threads, and a microphone thread
// that only waits for its stop flag.
EngineMedia headless_engine_media();

// Media on the sound system: the device threads of the audio paths, reading the device
// choices; `make_audio_source` as the caller has it (the media library's sources).
EngineMedia device_engine_media(
    std::shared_ptr<wasapi::AudioSystem> system, std::shared_ptr<wasapi::AudioChoices> choices,
    const std::filesystem::path& data_folder,
    std::function<std::shared_ptr<wasapi::DirectAudioSource>(std::uint32_t, std::uint32_t)> make_audio_source,
    wasapi::ProcessorFactory make_processor);

// The shared sound on the sound system: the chosen input device, everything this machine
// plays but this program, or one program's process tree, captured for the track "sistema".
void wire_shared_audio(SharingLinks& links, std::shared_ptr<wasapi::AudioSystem> system,
                       std::shared_ptr<wasapi::AudioChoices> choices);

// What the engine thread is started with; everything moves in.
struct EngineInputs {
  proto::Identity identity;
  std::string server_address;
  SharedCallHandle shared;
  // Asks the window for a new frame; callable from any thread.
  std::function<void()> repaint;
  std::shared_ptr<mixer::Mixer> mixer;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  std::shared_ptr<std::atomic<std::uint32_t>> shared_sound_level;
  // The chosen capture and render devices of this process.
  std::shared_ptr<wasapi::AudioChoices> audio_choices;
  // Where ruido.txt and the other user files live.
  std::filesystem::path data_folder;
  EngineMedia media;
  // Trust anchors of signalling connections; the compiled-in roots when absent.
  std::shared_ptr<SignallingTls> signalling_tls;
  // The second host of invitation links ("https://<host>/vokari/#...").
  std::string second_link_host;
  // The process's share area, written by the share sender; a fresh one when absent.
  std::shared_ptr<SharedShareArea> shared_monitor;
  // Replays remote-control input on this desktop; without one nothing is injected.
  std::shared_ptr<platform::InputInjector> input_injector;
  // The local pointer for the pointer thread of a share; without one the others see no
  // pointer.
  std::shared_ptr<platform::PointerSource> pointer_source;
};

// The engine's record of one admitted person other than the user.
struct PersonRecord {
  std::string name;
  std::uint32_t peer = 0;
  rt::MonoTime created{};
  std::uint64_t voice_key = 0;
  std::uint64_t shared_sound_key = 0;
  std::uint32_t minimum_delay_ms = 200;
  // Counters of the previous statistics pass.
  rt::MonoTime previous_pass{};
  std::uint64_t received_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t total_samples = 0;
  std::uint64_t concealed_samples = 0;
  double jitter_buffer_delay = 0;
  std::uint64_t emitted_count = 0;
  std::uint32_t high_concealment_run = 0;
  std::uint32_t zero_concealment_run = 0;
};

// The inputs become the engine's links: identity, server address, shared record, repaint
// handle, mixer, level meters, device choices, data folder and media.
class CallEngine : public EngineInputs {
 public:
  // new_call_engine: the sources, flags and queues with their initial values, the noise
  // processor with the stored profile (when ruido.txt reads and parses), and the seal
  // counter from the clock's Unix milliseconds.
  CallEngine(EngineInputs inputs, rt::Clock& clock);
  ~CallEngine();
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  // Two consecutive mixer keys for a new person: voice, then shared sound.
  std::pair<std::uint64_t, std::uint64_t> take_mixer_keys();

  PersonKey own_key{};
  rt::Clock& clock;
  rt::QueueSender<CallEvent> event_sender;
  std::optional<rt::QueueReceiver<CallEvent>> event_receiver;
  rt::StopFlag audio_stop = std::make_shared<std::atomic<bool>>(false);
  rt::MonoTime started_at;

  // Local media sources and the flags worker threads read.
  std::shared_ptr<wasapi::DirectAudioSource> voice_source;
  std::shared_ptr<wasapi::DirectAudioSource> shared_sound_source;
  std::shared_ptr<std::atomic<bool>> hardware_in_use = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> sharing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> frame_rate_cap = std::make_shared<std::atomic<std::uint32_t>>(60);
  std::shared_ptr<std::atomic<std::uint32_t>> shared_sound_peak = std::make_shared<std::atomic<std::uint32_t>>(0);

  // Admission's record: the room, the user's part in it, the roster.
  AdmissionRecord admission;
  // The counter of every sealed message, relayed by the signalling server or sent through
  // the media room.
  MessageCounter seal_counter;
  // The signalling connection, the room's keys and the media room's credentials.
  SignallingState signalling;

  // The media room's record: its join attempts and failures, its session and join setup.
  MediaRoomRecord media_room;
  // The data path's record: the room's control queue and publisher, the kept messages.
  DataPathRecord data_path;
  // Room control's record (the serial of the user's next chat line).
  RoomControlRecord room_control;
  // Who may drive the user's shared screen, and the thread that replays their input.
  RemoteControlRecord remote_control;
  std::map<PersonKey, PersonRecord> people;
  std::uint64_t next_mixer_key = 1;
  // The microphone's record: its threads, switches and noise processor.
  MicrophoneRecord microphone;
  // Files offered, being sent and being received.
  FileTransfers files;
  // The sharing control's record: its threads' stop flags, the encoder's state and the
  // sharing and shared-sound settings.
  SharingControl share_control;

  // The statistics pass's record: the passes run, the connected room's statistics and the
  // sending side's baselines.
  StatisticsRecord statistics;
};

}  // namespace vokari::engine
