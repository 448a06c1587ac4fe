/*
 * Runs libpulse's main loop by hand on the calling thread, so that asynchronous requests can be
 * used as bounded, blocking calls. iterate makes one pass of prepare, poll and dispatch, in that
 * order; run_until repeats it until a condition holds, the connection fails or the deadline
 * passes. connect, finish and connect_stream each start something and then wait through run_until.
 * A Loop must be connected before operations or streams are started on it.
 */
#include "platform/audio/pulse_loop.h"

#include <pulse/error.h>

#include <algorithm>
#include <cstdint>

#include "platform/audio/pulse_library.h"

namespace vokari::platform::audio::pulse {

Loop::Loop() : loop_(pa_mainloop_new()) {}

Loop::~Loop() {
  // The context works through the main loop's interface, so it goes before the loop is freed.
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

std::expected<void, Error> Loop::connect(const std::string& client_name) {
  // The constructor has already called into the library, and loop_ is null if it could not be
  // opened. Asking here first reports that cause instead of the vaguer missing loop.
  if (auto loaded = load_library(); !loaded) return std::unexpected(Error(loaded.error()));
  if (!loop_) return std::unexpected(Error("sin bucle de sonido"));
  context_ = pa_context_new(pa_mainloop_get_api(loop_), client_name.c_str());
  if (!context_) return std::unexpected(Error("sin contexto de sonido"));
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(last_error());
  return run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                   Clock::now() + kRequestTimeout);
}

std::expected<void, Error> Loop::iterate(std::chrono::microseconds timeout) {
  // A negative timeout would make the library wait without limit, so it becomes 0, a poll that
  // does not block. The upper bound keeps the cast to int from wrapping: INT32_MAX microseconds
  // are about 35 minutes.
  const auto usec = std::max<int64_t>(0, timeout.count());
  if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<int64_t>(usec, INT32_MAX))) < 0 ||
      pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
    return std::unexpected(Error("el bucle de sonido se detuvo"));
  if (failed()) return std::unexpected(last_error());
  return {};
}

std::expected<void, Error> Loop::run_until(const std::function<bool()>& done, Clock::time_point deadline) {
  // The condition is tested before the deadline, so one that already holds succeeds even when no
  // time is left.
  while (!done()) {
    if (failed()) return std::unexpected(last_error());
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(Error(pa_strerror(PA_ERR_TIMEOUT)));
    if (auto r = iterate(std::chrono::duration_cast<std::chrono::microseconds>(left)); !r) return r;
  }
  return {};
}

// Takes over the caller's reference to the operation and releases it on every path. The result is
// settled before the cancel, which may change the state; the cancel keeps a timed-out request from
// calling back later with the caller's pointer.
std::expected<void, Error> Loop::finish(pa_operation* operation) {
  if (!operation) return std::unexpected(last_error());
  auto r = run_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; },
                     Clock::now() + kRequestTimeout);
  if (r && pa_operation_get_state(operation) != PA_OPERATION_DONE) r = std::unexpected(last_error());
  pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return r;
}

Error Loop::last_error() const {
  return context_ ? Error(pa_strerror(pa_context_errno(context_))) : Error("sin conexión de sonido");
}

bool Loop::failed() const {
  if (!context_) return true;
  const auto state = pa_context_get_state(context_);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

std::expected<pa_stream*, Error> connect_stream(Loop& loop, Direction direction,
                                                const std::optional<std::string>& device, const StreamFormat& format,
                                                std::optional<uint32_t> monitor_of, bool peak_detect) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.channels = peak_detect ? 1 : 2;
  spec.rate = format.rate;
  if (!pa_sample_spec_valid(&spec)) return std::unexpected(Error(pa_strerror(PA_ERR_INVALID)));

  const std::string name = format.name.empty() ? std::string("vokari") : format.name;
  pa_stream* stream = pa_stream_new(loop.context(), name.c_str(), &spec, nullptr);
  if (!stream) return std::unexpected(loop.last_error());
  if (monitor_of && pa_stream_set_monitor_stream(stream, *monitor_of) < 0) {
    pa_stream_unref(stream);
    return std::unexpected(loop.last_error());
  }

  const auto bytes_for = [&](std::chrono::microseconds span) {
    // With stereo floats of 8 bytes a frame, 200 ms at 48000 are 9600 frames or 76800 bytes. At
    // least one frame is asked for, however short the span.
    const auto frames = std::max<int64_t>(1, span.count() * format.rate / 1'000'000);
    return static_cast<uint32_t>(frames * pa_frame_size(&spec));
  };
  pa_buffer_attr attr{};
  // The value -1 leaves a field to the server; each direction below sets only those it needs.
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int flags = PA_STREAM_ADJUST_LATENCY;
  int result = 0;
  const char* dev = device ? device->c_str() : nullptr;
  if (direction == Direction::Record) {
    // The buffer holds the whole length; the server hands data over every 10 ms.
    attr.maxlength = bytes_for(format.buffer);
    attr.fragsize = std::min(attr.maxlength, bytes_for(std::chrono::milliseconds(10)));
    if (peak_detect) {
      // One mono frame, 4 bytes, lets peaks arrive singly instead of in 10 ms blocks.
      attr.fragsize = static_cast<uint32_t>(pa_frame_size(&spec));
      flags |= PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE;
    }
    if (monitor_of) flags |= PA_STREAM_DONT_MOVE;
    result = pa_stream_connect_record(stream, dev, &attr, static_cast<pa_stream_flags_t>(flags));
  } else {
    attr.tlength = bytes_for(format.buffer);
    result = pa_stream_connect_playback(stream, dev, &attr, static_cast<pa_stream_flags_t>(flags), nullptr, nullptr);
  }
  auto ready = [stream] {
    const auto state = pa_stream_get_state(stream);
    // This also holds for a failed or terminated stream, which ends the wait early; the test for
    // READY afterwards tells success from failure.
    return state != PA_STREAM_UNCONNECTED && state != PA_STREAM_CREATING;
  };
  std::expected<void, Error> waited;
  if (result < 0)
    waited = std::unexpected(loop.last_error());
  else
    waited = loop.run_until(ready, Clock::now() + kRequestTimeout);
  if (waited && pa_stream_get_state(stream) != PA_STREAM_READY) waited = std::unexpected(loop.last_error());
  if (!waited) {
    release_stream(stream);
    return std::unexpected(waited.error());
  }
  return stream;
}

void release_stream(pa_stream* stream) {
  if (!stream) return;
  // The callbacks go first, because disconnecting changes the state and could otherwise call into
  // an owner that is being destroyed.
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (pa_stream_get_state(stream) == PA_STREAM_READY) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace vokari::platform::audio::pulse
