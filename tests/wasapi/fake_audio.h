#pragma once
// Scripted stand-ins for the sound system: streams that play back a list of steps and a
// system that hands them out in order, recording what was asked of it.

#include <algorithm>
#include <cmath>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio/audio_system.h"
#include "src/wasapi/microphone.h"
#include "src/wasapi/voice_source.h"

namespace vokari::testkit {

using namespace platform::audio;

// One capture wake-up: packets (an empty sample list with frames > 0 is a silent packet),
// or a failure.
struct CaptureStep {
  std::vector<std::vector<float>> packets;
  std::vector<std::size_t> silent_frames;  // silent packets after the others
  std::optional<Error> failure;
};

class FakeCapture final : public CaptureStream {
 public:
  explicit FakeCapture(std::deque<CaptureStep> steps) : steps_(std::move(steps)) {}

  std::expected<bool, Error> wait(std::chrono::milliseconds timeout) override {
    if (steps_.empty()) {  // a quiet device: the wait times out
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
      return false;
    }
    current_ = std::move(steps_.front());
    steps_.pop_front();
    if (current_.failure) return std::unexpected(*current_.failure);
    return true;
  }
  std::expected<CapturePacket, Error> next_packet() override {
    if (!current_.packets.empty()) {
      held_ = std::move(current_.packets.front());
      current_.packets.erase(current_.packets.begin());
      return CapturePacket{held_, held_.size() / 2, false};
    }
    if (!current_.silent_frames.empty()) {
      const std::size_t frames = current_.silent_frames.front();
      current_.silent_frames.erase(current_.silent_frames.begin());
      return CapturePacket{{}, frames, true};
    }
    return CapturePacket{};
  }
  void release() override {}

 private:
  std::deque<CaptureStep> steps_;
  CaptureStep current_;
  std::vector<float> held_;
};

// Render: each wake-up offers `free` frames, or fails.
class FakeRender final : public RenderStream {
 public:
  FakeRender(std::size_t buffer_frames, std::deque<std::variant<std::size_t, Error>> wakeups,
             std::vector<float>* written)
      : buffer_frames_(buffer_frames), wakeups_(std::move(wakeups)), written_(written) {}

  std::expected<bool, Error> wait(std::chrono::milliseconds timeout) override {
    free_ = 0;
    if (wakeups_.empty()) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
      return false;
    }
    auto next = std::move(wakeups_.front());
    wakeups_.pop_front();
    if (auto* error = std::get_if<Error>(&next)) return std::unexpected(*error);
    free_ = std::get<std::size_t>(next);
    return true;
  }
  std::size_t buffer_frames() const override { return buffer_frames_; }
  std::expected<std::size_t, Error> free_frames() override { return free_; }
  std::span<float> buffer(std::size_t frames) override {
    scratch_.assign(frames * 2 + 6, -9.0f);  // room past the end must stay untouched
    return scratch_;
  }
  std::expected<void, Error> commit(std::size_t frames) override {
    written_->insert(written_->end(), scratch_.begin(), scratch_.begin() + frames * 2);
    for (std::size_t i = frames * 2; i < scratch_.size(); ++i)
      if (scratch_[i] != -9.0f) return std::unexpected(Error("written past the free room"));
    return {};
  }

 private:
  std::size_t buffer_frames_;
  std::deque<std::variant<std::size_t, Error>> wakeups_;
  std::vector<float>* written_;
  std::size_t free_ = 0;
  std::vector<float> scratch_;
};

// A sound system whose streams never deliver; it notes the formats and loopback targets it
// is asked for, and answers a loopback at once, or never.
class QuietAudioSystem final : public AudioSystem {
 public:
  std::optional<uint32_t> rate = 48'000;
  bool answer_loopback = true;
  std::mutex mutex;
  std::vector<StreamFormat> formats;
  std::vector<LoopbackTarget> loopbacks;
  std::vector<std::move_only_function<void(CaptureResult)>> unanswered;

  std::vector<Endpoint> list_endpoints(Flow) override { return {}; }
  std::optional<Endpoint> default_endpoint(Flow) override { return std::nullopt; }
  std::optional<uint32_t> default_render_rate() override { return rate; }
  CaptureResult open_capture(const std::optional<std::string>&, const StreamFormat& f) override {
    std::lock_guard lock(mutex);
    formats.push_back(f);
    return std::make_unique<FakeCapture>(std::deque<testkit::CaptureStep>{});
  }
  std::expected<std::unique_ptr<RenderStream>, Error> open_render(const std::optional<std::string>&,
                                                                  const StreamFormat&) override {
    return std::unexpected(Error("no"));
  }
  void activate_loopback(LoopbackTarget target, const StreamFormat& f,
                         std::move_only_function<void(CaptureResult)> done) override {
    std::unique_lock lock(mutex);
    formats.push_back(f);
    loopbacks.push_back(target);
    if (!answer_loopback) {
      unanswered.push_back(std::move(done));
      return;
    }
    lock.unlock();
    done(std::make_unique<FakeCapture>(std::deque<testkit::CaptureStep>{}));
  }
  std::expected<std::unique_ptr<SessionMonitor>, Error> open_session_monitor() override {
    return std::unexpected(Error("no"));
  }
};

// A direct-mode source that keeps every pushed frame, and refuses them when told to.
class RecordingSource final : public wasapi::DirectAudioSource {
 public:
  explicit RecordingSource(uint32_t rate = 48'000, uint32_t channels = 1) : rate_(rate), channels_(channels) {}
  uint32_t sample_rate() const override { return rate_; }
  uint32_t num_channels() const override { return channels_; }
  bool deliver(std::span<const int16_t> samples) override {
    std::lock_guard lock(mutex);
    frames.emplace_back(samples.begin(), samples.end());
    return !refuse;
  }
  // Every frame so far, one after the other.
  std::vector<int16_t> joined() {
    std::lock_guard lock(mutex);
    std::vector<int16_t> out;
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
  std::mutex mutex;
  std::vector<std::vector<int16_t>> frames;
  bool refuse = false;

 private:
  uint32_t rate_, channels_;
};

// `frames` stereo frames of a 16-bit sine at 48,000 Hz, continuing from `phase`.
inline std::vector<int16_t> stereo_tone16(std::size_t frames, double hz, std::size_t& phase, double amplitude = 0.5) {
  std::vector<int16_t> out;
  for (std::size_t i = 0; i < frames; ++i, ++phase) {
    const auto v = static_cast<int16_t>(32767 * amplitude * std::sin(2 * std::numbers::pi * hz * phase / 48'000.0));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

// This process's own sound: a tone played on the default output from a thread of its
// own until destroyed.
class OwnTone {
 public:
  OwnTone(AudioSystem& system, double hz) {
    StreamFormat format;
    format.name = "propio";
    auto stream = system.open_render(std::nullopt, format);
    if (!stream) return;
    thread_ = std::jthread([stream = std::move(*stream), hz](std::stop_token stop) {
      std::size_t phase = 0;
      while (!stop.stop_requested()) {
        if (!stream->wait(std::chrono::milliseconds(5))) return;
        const std::size_t free = stream->free_frames().value_or(0);
        if (free == 0) continue;
        auto out = stream->buffer(free);
        const auto samples = stereo_tone16(free, hz, phase);
        for (std::size_t i = 0; i < free * 2; ++i) out[i] = samples[i] / 32768.0f;
        if (!stream->commit(free)) return;
      }
    });
  }
  bool ok() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// A microphone context with fresh flags, mixer, stop flag, noise reducer and meter.
inline wasapi::MicContext fresh_mic_context(std::shared_ptr<wasapi::DirectAudioSource> voice) {
  wasapi::MicContext context;
  context.flags = std::make_shared<wasapi::MicFlags>();
  context.mixer = std::make_shared<mixer::Mixer>();
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.noise = std::make_shared<wasapi::NoiseHolder>();
  context.mic_level = std::make_shared<std::atomic<uint32_t>>(0);
  context.voice = std::move(voice);
  return context;
}

}  // namespace vokari::testkit
