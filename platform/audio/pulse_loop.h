#pragma once
// One connection to the sound server driven by its owner's thread: a main loop that runs
// only while the owner waits in `iterate`, so every callback of the connection runs on
// that thread and needs no lock.

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/stream.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "platform/audio/audio_system.h"

namespace vokari::platform::audio::pulse {

using Clock = std::chrono::steady_clock;

// How long connecting and single requests may take before they count as failed.
inline constexpr std::chrono::milliseconds kRequestTimeout{3000};

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Connects to the server named by the environment (or the user's own).
  std::expected<void, Error> connect(const std::string& client_name);

  // Runs the loop once: waits at most `timeout` for an event, then handles what is ready.
  std::expected<void, Error> iterate(std::chrono::microseconds timeout);
  // Iterates until `done` holds; fails when the deadline passes or the connection fails.
  std::expected<void, Error> run_until(const std::function<bool()>& done, Clock::time_point deadline);
  // Waits for a request to finish (the operation is released here).
  std::expected<void, Error> finish(pa_operation* operation);

  // The connection's last error as the server's text.
  Error last_error() const;
  bool failed() const;

  pa_context* context() const { return context_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A stream of float32 stereo samples, connected and ready, or the server's error.
// `monitor_of` selects one playing stream (sink input) of the source's sink.
enum class Direction { Record, Playback };
std::expected<pa_stream*, Error> connect_stream(Loop& loop, Direction direction,
                                                const std::optional<std::string>& device, const StreamFormat& format,
                                                std::optional<uint32_t> monitor_of = {}, bool peak_detect = false);

// Disconnects and releases a stream made by connect_stream (null does nothing).
void release_stream(pa_stream* stream);

}  // namespace vokari::platform::audio::pulse
