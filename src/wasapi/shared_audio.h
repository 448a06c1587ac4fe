#pragma once
// Shared audio: while the user shares a screen or window, the sound of the chosen input
// device, of everything but this program, or of one application's process tree goes out
// on the track "sistema". The thread "audio-compartido" captures into a drift-correcting
// buffer; the thread "audio-compartido-ritmo" reads it on its own 10 ms cadence and pushes
// exact frames into the shared-sound source, so the device's packet rhythm and clock never
// reach the network side.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/mixer/source_buffer.h"
#include "src/wasapi/device_stream.h"
#include "src/wasapi/endpoints.h"
#include "src/wasapi/voice_source.h"

namespace vokari::wasapi {

// −1 nothing, 0 the chosen input device, 1 everything but this program, 2 one application.
enum class SharedAudioMode : int8_t { None = -1, InputDevice = 0, AllButUs = 1, OneApp = 2 };

inline constexpr std::string_view kShareAudioFailureText = "No se pudo capturar el audio: ";
inline constexpr uint32_t kDefaultSharedRate = 48'000;

// The capture's buffer, shared by the capture thread (writer) and the pump (reader).
struct SharedAudioBuffer {
  explicit SharedAudioBuffer(uint32_t rate) : buffer(rate / 25) {}
  std::mutex mutex;
  mixer::SourceBuffer buffer;
};

// Fills `out` with ⌊out.size() / 2⌋ stereo frames from the buffer as 16-bit samples
// (clamped to −1 .. 1, × 32,767, saturated).
void mixer_read_shared(SharedAudioBuffer& buffer, std::span<int16_t> out);

// The pump's time: now, and sleeping until a moment (tests pass time without waiting).
struct PumpClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
};
PumpClock real_pump_clock();

// Body of "audio-compartido-ritmo": one frame of rate / 100 samples per channel every
// 10 ms on absolute deadlines; after a stall of more than 200 ms it starts the cadence
// again from now instead of sending a burst.
void audio_pump(SharedAudioBuffer& buffer, const std::atomic<bool>& stop, DirectAudioSource& source, uint32_t rate,
                const PumpClock& clock);

// Whether the shared sound has been silent too long: more than 6 s at a level of at most
// 0.0005 while a capture runs. Fed by the engine's 100 ms tick.
class SilenceWatch {
 public:
  static constexpr std::chrono::seconds kSilentAfter{6};
  // `peak` in thousandths of full scale since the last tick.
  bool tick(std::chrono::steady_clock::time_point now, uint32_t peak, bool capturing);
  void clear() { silent_since_.reset(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> silent_since_;
};

// What starting, switching and stopping shared audio needs from the engine and the room.
struct SharedAudioHooks {
  // Stores the mode and process id in the shared call state.
  std::function<void(SharedAudioMode, uint32_t)> store_mode;
  // Sets the share status shown to the user.
  std::function<void(std::string)> set_share_status;
  // A new direct-mode source of 2 channels at the rate.
  std::function<std::shared_ptr<DirectAudioSource>(uint32_t rate)> make_source;
  // Unpublishes "sistema" (nothing when it is not published).
  std::function<void()> unpublish;
  // Publishes "sistema" on the source unless a publication of that name exists.
  std::function<void(const std::shared_ptr<DirectAudioSource>&)> publish_if_absent;
  // How a capture thread passes its retry pause (tests count pauses).
  std::function<void(std::chrono::milliseconds)> sleep;
  // The meters every captured packet raises: the window's shared-sound level and the
  // engine's shared-sound peak (fresh ones when absent).
  std::shared_ptr<std::atomic<uint32_t>> level;
  std::shared_ptr<std::atomic<uint32_t>> peak;
  std::chrono::milliseconds activation_timeout = kActivationTimeout;
  PumpClock pump_clock = real_pump_clock();
};

class SharedAudio {
 public:
  SharedAudio(std::shared_ptr<AudioSystem> system, std::shared_ptr<AudioChoices> choices, SharedAudioHooks hooks);
  // Stops a running capture and waits for its threads.
  ~SharedAudio();
  SharedAudio(const SharedAudio&) = delete;
  SharedAudio& operator=(const SharedAudio&) = delete;

  // Starts, switches or stops the shared audio. Never waits for the threads of the
  // capture it replaces: they see their stop flag within one wake-up.
  void set_shared_audio(SharedAudioMode mode, uint32_t pid);

  bool capturing() const { return static_cast<bool>(running_); }
  uint32_t rate() const { return rate_; }
  const std::shared_ptr<DirectAudioSource>& source() const { return source_; }
  // Read and cleared by the window, and by the engine's tick.
  std::atomic<uint32_t>& level() { return *level_; }
  std::atomic<uint32_t>& peak() { return *peak_; }
  SilenceWatch& silence() { return silence_; }

 private:
  struct Capture;
  uint32_t shared_rate();

  std::shared_ptr<AudioSystem> system_;
  std::shared_ptr<AudioChoices> choices_;
  SharedAudioHooks hooks_;
  std::shared_ptr<DirectAudioSource> source_;
  uint32_t rate_ = kDefaultSharedRate;
  std::shared_ptr<std::atomic<uint32_t>> level_ = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::atomic<uint32_t>> peak_ = std::make_shared<std::atomic<uint32_t>>(0);
  SilenceWatch silence_;
  std::shared_ptr<Capture> running_;
  std::vector<std::shared_ptr<Capture>> retired_;
};

}  // namespace vokari::wasapi
