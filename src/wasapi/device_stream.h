#pragma once
// The one way every audio device thread opens, runs and re-opens its stream: open (on
// each attempt asking again for real-time scheduling), then wake at least every 200 ms to
// test the stop flag (and, for playout, the output generation), hand on captured packets
// or fill the free room of the render buffer. Any failure releases the stream, is
// reported, and is followed by the thread's retry pause and a new attempt, without limit.

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "src/wasapi/endpoints.h"

namespace vokari::wasapi {

inline constexpr std::chrono::milliseconds kDeviceWakeUp{200};

struct StreamLoop {
  std::string name;  // the thread's name, for the log
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds retry_pause{1000};
  // How the retry pause passes (tests count pauses instead of waiting them out).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Called with the error of every failed attempt, before the pause.
  std::function<void(const AudioError&)> on_failure;
};

using OpenCapture = std::function<std::expected<std::unique_ptr<CaptureStream>, AudioError>()>;
using OpenRender = std::function<std::expected<std::unique_ptr<RenderStream>, AudioError>()>;

// Runs a capture stream until the stop flag is set. Every packet reaches `on_packet` as
// interleaved stereo samples; a packet the device marks silent arrives as that many zeros.
void run_capture_stream(const StreamLoop& loop, const OpenCapture& open,
                        const std::function<void(std::span<const float>)>& on_packet);

// Runs a render stream until the stop flag is set. At each wake-up with free room, `fill`
// writes exactly that room (2 × free samples). `reopen` is asked at every wake-up; true
// closes the stream and opens it again at once, without the retry pause.
void run_render_stream(const StreamLoop& loop, const OpenRender& open,
                       const std::function<void(std::span<float>)>& fill, const std::function<bool()>& reopen);

}  // namespace vokari::wasapi
