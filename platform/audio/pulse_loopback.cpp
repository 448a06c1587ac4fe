#include "platform/audio/pulse_loopback.h"

#include <pulse/subscribe.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/process_table.h"
#include "platform/audio/pulse_info.h"
#include "platform/audio/pulse_loop.h"

namespace vokari::platform::audio::pulse {
namespace {

using std::chrono::microseconds;

// How soon a playing stream that could not be followed is tried again: a busy server may
// answer a new monitor stream late, and nothing else would ask again while its player goes
// on playing.
constexpr std::chrono::milliseconds kFollowAgain{250};

// One captured playing stream. Its samples wait here until the capture's clock takes
// them; a stream starts contributing once it holds `kPrime` of sound, which absorbs the
// server's delivery rhythm, and primes again after it runs dry.
struct Member {
  pa_stream* stream = nullptr;
  std::deque<float> samples;
  std::size_t capacity = 0;  // samples
  bool primed = false;

  ~Member() { release_stream(stream); }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* member = static_cast<Member*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      const std::size_t count = bytes / sizeof(float);
      if (data) {
        const auto* first = static_cast<const float*>(data);
        member->samples.insert(member->samples.end(), first, first + count);
      } else {
        member->samples.insert(member->samples.end(), count, 0.0f);
      }
      pa_stream_drop(stream);
      if (member->samples.size() > member->capacity)
        member->samples.erase(
            member->samples.begin(),
            member->samples.begin() + static_cast<std::ptrdiff_t>(member->samples.size() - member->capacity));
    }
  }
};

class LoopbackCapture final : public CaptureStream {
 public:
  LoopbackCapture(LoopbackTarget target, StreamFormat format) : target_(target), format_(std::move(format)) {
    buffer_frames_ =
        std::max<std::size_t>(chunk(), static_cast<std::size_t>(format_.buffer.count()) * format_.rate / 1'000'000);
  }

  ~LoopbackCapture() override {
    members_.clear();
    if (loop_.context()) pa_context_set_subscribe_callback(loop_.context(), nullptr, nullptr);
  }

  std::expected<void, Error> start() {
    if (auto r = loop_.connect(format_.name.empty() ? "vokari" : format_.name); !r) return r;
    pa_context_set_subscribe_callback(loop_.context(), &LoopbackCapture::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK);
    if (auto r = loop_.finish(pa_context_subscribe(loop_.context(), mask, nullptr, nullptr)); !r) return r;
    if (auto r = refresh(); !r) return r;
    started_ = Clock::now();
    return {};
  }

  std::expected<bool, Error> wait(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (loop_.failed()) return std::unexpected(loop_.last_error());
      if (dirty_ || (follow_again_ && Clock::now() >= *follow_again_)) {
        if (auto r = refresh(); !r) return std::unexpected(r.error());
      }
      if (due() >= chunk()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      auto next = std::min(started_ + frames_to_time(emitted_ + chunk()), deadline);
      if (follow_again_) next = std::max(now, std::min(next, *follow_again_));
      const auto until = next - now;
      if (auto r = loop_.iterate(std::chrono::duration_cast<microseconds>(until) + microseconds(1)); !r)
        return std::unexpected(r.error());
    }
  }

  std::expected<CapturePacket, Error> next_packet() override {
    std::size_t frames = due();
    if (frames < chunk()) return CapturePacket{};
    if (frames > buffer_frames_) {
      // The reader fell behind by more than the buffer: what it missed is gone.
      emitted_ += frames - buffer_frames_;
      frames = buffer_frames_;
    }
    mixed_.assign(frames * 2, 0.0f);
    const std::size_t prime = chunk() * 4 * 2;  // 40 ms of stereo samples
    for (auto& [index, member] : members_) {
      if (!member->primed && member->samples.size() >= prime) member->primed = true;
      if (!member->primed) continue;
      const std::size_t take = std::min(mixed_.size(), member->samples.size());
      for (std::size_t i = 0; i < take; ++i) mixed_[i] += member->samples[i];
      member->samples.erase(member->samples.begin(), member->samples.begin() + static_cast<std::ptrdiff_t>(take));
      if (member->samples.empty()) member->primed = false;
    }
    emitted_ += frames;
    return CapturePacket{mixed_, frames, false};
  }

  void release() override {}

 private:
  std::size_t chunk() const { return format_.rate / 100; }

  Clock::duration frames_to_time(uint64_t frames) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(frames) / format_.rate));
  }

  std::size_t due() const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    const auto total = static_cast<uint64_t>(elapsed * format_.rate);
    return total > emitted_ ? static_cast<std::size_t>(total - emitted_) : 0;
  }

  static void on_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<LoopbackCapture*>(self)->dirty_ = true;
  }

  // A followed stream that fails is made again at the next refresh.
  static void on_member_state(pa_stream* stream, void* self) {
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) static_cast<LoopbackCapture*>(self)->dirty_ = true;
  }

  bool wanted(uint32_t pid, const ProcessTable& processes) const {
    const bool inside = pid != 0 && in_process_tree(processes, pid, target_.pid);
    return target_.exclude ? !inside : inside;
  }

  // Follows the server's playing streams: a monitor for each new one that belongs to the
  // target, and none for those that ended.
  std::expected<void, Error> refresh() {
    dirty_ = false;
    follow_again_.reset();
    auto sinks = read_sinks(loop_);
    if (!sinks) return std::unexpected(sinks.error());
    auto inputs = read_sink_inputs(loop_);
    if (!inputs) return std::unexpected(inputs.error());
    const ProcessTable processes = read_process_table();

    std::map<uint32_t, uint32_t> wanted_inputs;  // sink input -> monitor source of its sink
    for (const auto& input : *inputs) {
      if (!wanted(input.pid, processes)) continue;
      const auto sink = std::ranges::find(*sinks, input.sink, &DeviceInfo::index);
      if (sink != sinks->end()) wanted_inputs.emplace(input.index, sink->monitor_source);
    }
    std::erase_if(members_, [&](const auto& entry) {
      const auto state = pa_stream_get_state(entry.second->stream);
      return !wanted_inputs.contains(entry.first) || state != PA_STREAM_READY;
    });
    for (const auto& [input, monitor] : wanted_inputs) {
      if (members_.contains(input)) continue;
      auto member = std::make_unique<Member>();
      member->capacity = buffer_frames_ * 2;
      StreamFormat monitor_format = format_;
      monitor_format.buffer = std::chrono::milliseconds(200);
      auto stream = connect_stream(loop_, Direction::Record, std::to_string(monitor), monitor_format, input);
      // Tried again shortly: a stream that has ended meanwhile is not listed then.
      if (!stream) {
        follow_again_ = Clock::now() + kFollowAgain;
        continue;
      }
      member->stream = *stream;
      pa_stream_set_read_callback(member->stream, &Member::on_read, member.get());
      pa_stream_set_state_callback(member->stream, &LoopbackCapture::on_member_state, this);
      members_.emplace(input, std::move(member));
    }
    return {};
  }

  LoopbackTarget target_;
  StreamFormat format_;
  std::size_t buffer_frames_ = 0;
  Loop loop_;
  std::map<uint32_t, std::unique_ptr<Member>> members_;
  bool dirty_ = false;
  std::optional<Clock::time_point> follow_again_;  // a wanted stream waits to be followed
  Clock::time_point started_;
  uint64_t emitted_ = 0;
  std::vector<float> mixed_;
};

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, Error> open_loopback(LoopbackTarget target, const StreamFormat& format) {
  // One application's sound needs the application: a process that has ended has none.
  if (!target.exclude && !read_process_table().contains(target.pid))
    return std::unexpected(Error("el proceso " + std::to_string(target.pid) + " no existe"));
  auto capture = std::make_unique<LoopbackCapture>(target, format);
  if (auto r = capture->start(); !r) return std::unexpected(r.error());
  return capture;
}

}  // namespace vokari::platform::audio::pulse
