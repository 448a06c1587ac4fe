#pragma once
// The threads between the mixer and the outside: "audio-salida" plays the mix on the
// chosen output device and feeds the echo canceller's reverse stream; "referencia-eco"
// captures what every other program plays, as the echo reference; one "audio-recibido"
// per remote audio track pushes that track's audio into its mixer source.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/mixer/mixer.h"
#include "src/wasapi/device_stream.h"
#include "src/wasapi/endpoints.h"
#include "utils/async/stop_flag.h"

namespace vokari::wasapi {

inline constexpr std::chrono::milliseconds kPlayoutBuffer{20};
inline constexpr std::chrono::milliseconds kPlayoutRetryPause{500};
inline constexpr std::chrono::milliseconds kCaptureBuffer{200};
inline constexpr std::chrono::milliseconds kCaptureRetryPause{1000};
inline constexpr uint32_t kRemoteQueueFrames = 50;

// How a device thread passes its retry pause and reports failures; empty members keep
// the defaults (sleep, log only).
struct ThreadHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const AudioError&)> on_failure;
};

struct AudioThreads {
  std::jthread echo_reference;  // may be absent: the program runs without it
  std::jthread playout;
};

// Starts "referencia-eco" (a failure to start it is ignored), then "audio-salida" (a
// failure stops the program with "hilo de audio"). Both end at their next wake-up once
// `stop` is set; the handles join them when dropped.
AudioThreads start_audio_threads(rt::StopFlag stop, std::shared_ptr<mixer::Mixer> mixer,
                                 std::shared_ptr<AudioSystem> system, std::shared_ptr<AudioChoices> choices);

// Body of "audio-salida": renders the mix into the chosen output (or the default), 20 ms
// buffer, 500 ms retry pause, opening again whenever the output generation changes.
void playout_thread(const std::atomic<bool>& stop, mixer::Mixer& mixer, AudioSystem& system,
                    const AudioChoices& choices, const ThreadHooks& hooks = {});

// Body of "referencia-eco": loopback of everything but this program's process tree, 200 ms
// buffer, 1 s retry pause, appended to the mixer's echo-reference queue.
void echo_reference_thread(const std::atomic<bool>& stop, mixer::Mixer& mixer, AudioSystem& system,
                           const ThreadHooks& hooks = {});

// A remote track's decoded audio, 48,000 Hz stereo 16-bit, from a bounded queue that
// drops its oldest frame when full and counts the drops.
class RemoteAudioStream {
 public:
  struct Frame {
    std::vector<int16_t> samples;  // interleaved stereo
  };
  enum class Status { Frame, Idle, Ended };
  virtual ~RemoteAudioStream() = default;
  // Waits at most `timeout` for the next frame.
  virtual Status next(std::chrono::milliseconds timeout, Frame& frame) = 0;
  virtual uint64_t dropped() const = 0;
  virtual void close() = 0;
};

// The receive loop: every frame into the mixer source `key`, the stream's drop count
// forwarded whenever it changes, until the stop flag is seen (at the next frame, or
// after at most 100 ms without one) or the stream ends. The stream is closed on return.
void remote_audio_loop(RemoteAudioStream& stream, const std::atomic<bool>& stop, mixer::Mixer& mixer, uint64_t key);

}  // namespace vokari::wasapi
