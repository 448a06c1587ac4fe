/*
 * Lists the programs playing on the default output and meters the loudness of each, all over one
 * server connection. `sessions` must have found the default sink before `meter` can give anything,
 * because it stores the monitor source that the meters record from. Peaks arrive in a read
 * callback that runs while the connection's loop is iterated, so the owner has to keep calling
 * `pause` for them to stay fresh. Readers of a meter get the last stored value and never wait for
 * one.
 */
#include "platform/audio/pulse_sessions.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>

#include "platform/audio/pulse_info.h"
#include "platform/audio/pulse_loop.h"

namespace vokari::platform::audio::pulse {
namespace {

// A peak that has not been refreshed for this long belongs to a stream that went quiet.
constexpr std::chrono::milliseconds kStalePeak{250};

// The server measures the peak of each 40 ms of the stream and sends one value for it.
class Meter final : public PeakMeter {
 public:
  explicit Meter(pa_stream* stream) : stream_(stream) { pa_stream_set_read_callback(stream_, &Meter::on_read, this); }
  ~Meter() override { release_stream(stream_); }

  std::optional<float> peak() override {
    // The state is looked at before the age of the value, so a stream that ended gives nothing,
    // while one that merely went quiet gives 0.
    const auto state = pa_stream_get_state(stream_);
    if (state != PA_STREAM_READY) return std::nullopt;
    if (Clock::now() - updated_ > kStalePeak) return 0.0f;
    return latest_;
  }

 private:
  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* meter = static_cast<Meter*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Takes everything queued. A hole has bytes but no data; it counts as silence and still has to
    // be dropped, or the same fragment would come back.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      if (data && bytes >= sizeof(float)) {
        const auto* values = static_cast<const float*>(data);
        // The newest value in the fragment wins: 12 bytes hold three floats, and the one at index
        // 2 is kept.
        const float last = values[bytes / sizeof(float) - 1];
        meter->latest_ = std::clamp(std::fabs(last), 0.0f, 1.0f);
      } else {
        meter->latest_ = 0.0f;
      }
      meter->updated_ = Clock::now();
      pa_stream_drop(stream);
    }
  }

  pa_stream* stream_;
  float latest_ = 0.0f;
  Clock::time_point updated_{};
};

class Monitor final : public SessionMonitor {
 public:
  std::expected<void, Error> start() { return loop_.connect("vokari-medidor"); }

  std::expected<std::vector<Session>, Error> sessions() override {
    auto defaults = read_defaults(loop_);
    if (!defaults) return std::unexpected(defaults.error());
    auto sinks = read_sinks(loop_);
    if (!sinks) return std::unexpected(sinks.error());
    auto inputs = read_sink_inputs(loop_);
    if (!inputs) return std::unexpected(inputs.error());
    const auto sink = std::ranges::find(*sinks, defaults->sink, &DeviceInfo::name);
    std::vector<Session> out;
    if (sink == sinks->end()) return out;
    monitor_source_ = sink->monitor_source;
    // The session id is the stream's index on the server, which `meter` later passes on to pick
    // that stream out of the sink's monitor.
    for (const auto& input : *inputs)
      if (input.sink == sink->index) out.push_back(Session{input.index, input.pid});
    return out;
  }

  std::unique_ptr<PeakMeter> meter(uint32_t session_id) override {
    if (!monitor_source_) return nullptr;
    StreamFormat format;
    // 25 values a second is one per 40 ms, so about six must be missing in a row before the 250 ms
    // limit turns a peak to 0.
    format.rate = 25;
    format.buffer = std::chrono::milliseconds(200);
    format.name = "medidor";
    auto stream = connect_stream(loop_, Direction::Record, std::to_string(*monitor_source_), format, session_id,
                                 /*peak_detect=*/true);
    if (!stream) return nullptr;
    return std::make_unique<Meter>(*stream);
  }

  void pause(std::chrono::milliseconds duration) override {
    const auto deadline = Clock::now() + duration;
    // One iteration may return early after handling an event, so the time left is worked out again
    // until the deadline.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      if (!loop_.iterate(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now))) {
        // A broken connection still passes the time, without meters.
        std::this_thread::sleep_until(deadline);
        return;
      }
    }
  }

 private:
  Loop loop_;
  std::optional<uint32_t> monitor_source_;
};

}  // namespace

std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor() {
  auto monitor = std::make_unique<Monitor>();
  if (auto r = monitor->start(); !r) return std::unexpected(r.error());
  return monitor;
}

}  // namespace vokari::platform::audio::pulse
