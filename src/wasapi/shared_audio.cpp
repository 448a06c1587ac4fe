/*
 * Captures sound on one thread and sends it from another, so the two keep independent rhythms.
 * Starting a mode creates a Capture whose thread opens the device or process loopback, copies
 * packets into a SharedAudioBuffer under its mutex and raises the two peak meters. That thread
 * also owns the pump, which drains the buffer every 10 ms, converts to 16-bit and delivers to the
 * source. A replaced capture is told to stop and parked, then joined once its done flag is seen or
 * its owner is destroyed.
 */
#include "src/wasapi/shared_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/audio/process_table.h"
#include "platform/audio/thread.h"
#include "utils/async/stop_flag.h"
#include "utils/log.h"

namespace vokari::wasapi {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPumpPeriod{10};
constexpr std::chrono::milliseconds kPumpGiveUp{200};

// Lifts the meter to the value but never lowers it. A failed exchange reloads `seen`, so the loop
// ends as soon as another thread has stored something at least as high.
void shared_raise_to(std::atomic<uint32_t>& meter, uint32_t value) {
  uint32_t seen = meter.load(std::memory_order_relaxed);
  while (seen < value && !meter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Peak in thousandths of full scale: 0.25 gives 250, and anything below 0.001 truncates to 0. A
// NaN sample loses the comparison in std::max and is skipped.
uint32_t packet_peak(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  const double value = static_cast<double>(peak) * 1000.0;
  if (!(value > 0)) return 0;
  return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
}

static_assert(sizeof(mixer::StereoFrame) == 2 * sizeof(float) && std::is_trivially_copyable_v<mixer::StereoFrame>,
              "a frame is its two interleaved samples");

// Clamped to -1 .. 1 and scaled by 32,767, which needs no further saturation; a NaN
// gives -32,767 (its conversion to an integer would be undefined).
int16_t to_pcm(float sample) {
  sample = sample > -1.0f ? sample : -1.0f;
  sample = sample < 1.0f ? sample : 1.0f;
  return static_cast<int16_t>(sample * 32767.0f);
}

}  // namespace

void mixer_read_shared(SharedAudioBuffer& shared, std::span<int16_t> out) {
  // Frame by frame as `next` gives them, taken in blocks through the buffer's mixing
  // path (its steady state runs without the per-frame checks): a 10 ms frame costs the
  // pump a few microseconds.
  constexpr std::size_t kBlock = 128;
  float block[2 * kBlock];
  // An odd last sample in `out` is left unwritten.
  const std::size_t frames = out.size() / 2;
  std::lock_guard lock(shared.mutex);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(kBlock, frames - done);
    std::fill_n(block, 2 * n, 0.0f);
    shared.buffer.add_next(block, n, 1.0f);
    int16_t* to = out.data() + 2 * done;
    for (std::size_t i = 0; i < 2 * n; ++i) to[i] = to_pcm(block[i]);
    done += n;
  }
}

PumpClock real_pump_clock() {
  return PumpClock{[] { return Clock::now(); }, [](Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

void audio_pump(SharedAudioBuffer& buffer, const std::atomic<bool>& stop, DirectAudioSource& source, uint32_t rate,
                const PumpClock& clock) {
  const uint32_t per_channel = rate / 100;
  std::vector<int16_t> frame(2 * static_cast<std::size_t>(per_channel));
  auto deadline = clock.now() + kPumpPeriod;
  while (!stop.load(std::memory_order_acquire)) {
    const auto now = clock.now();
    // After sleeping, the loop starts over, so the stop flag is read again and an early wake-up
    // sends nothing.
    if (now < deadline) {
      clock.sleep_until(deadline);
      continue;
    }
    // A delay of up to 200 ms is made good: 150 ms late sends 16 frames back to back, since the
    // deadline moves 10 ms per frame.
    if (now - deadline > kPumpGiveUp) deadline = now;
    mixer_read_shared(buffer, frame);
    (void)audio_source_capture_frame(source, PcmFrame{frame, rate, 2, per_channel});
    // Stepping from the deadline rather than from now keeps small delays from adding up.
    deadline += kPumpPeriod;
  }
}

// The first silent tick only starts the timing. With silence from 10.0 s, a tick at 16.0 s still
// returns false and one at 16.1 s returns true, as does each later one until sound, a stopped
// capture or clear() resets it.
bool SilenceWatch::tick(Clock::time_point now, uint32_t peak, bool capturing) {
  if (!capturing || peak > 0) {
    silent_since_.reset();
    return false;
  }
  if (!silent_since_) silent_since_ = now;
  return now - *silent_since_ > kSilentAfter;
}

// One running capture: its stop flag, and the capture thread, which owns the pump.
struct SharedAudio::Capture {
  rt::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  rt::StopFlag done = std::make_shared<std::atomic<bool>>(false);
  // Joins when destroyed, but its own stop token is never read: `stop` must be set first, or the
  // join would wait on a loop that is still running.
  std::jthread thread;
};

namespace {

// Held by value in the thread's closure, so a retired capture keeps its own source, rate and flags
// after SharedAudio has moved on to others.
struct CaptureParams {
  std::shared_ptr<AudioSystem> system;
  std::shared_ptr<AudioChoices> choices;
  std::shared_ptr<DirectAudioSource> source;
  uint32_t rate;
  SharedAudioMode mode;
  uint32_t pid;
  rt::StopFlag stop;
  rt::StopFlag done;
  std::shared_ptr<std::atomic<uint32_t>> level;
  std::shared_ptr<std::atomic<uint32_t>> peak;
  SharedAudioHooks hooks;
};

void shared_audio_capture_thread(const CaptureParams& p) {
  platform::audio::set_thread_name("audio-compartido");
  auto buffer = std::make_shared<SharedAudioBuffer>(p.rate);
  std::jthread pump;
  // Without a source (no media library) the sound is captured and metered, not sent.
  if (p.source) {
    try {
      pump = std::jthread([buffer, p] {
        platform::audio::set_thread_name("audio-compartido-ritmo");
        platform::audio::request_audio_priority();
        audio_pump(*buffer, *p.stop, *p.source, p.rate, p.hooks.pump_clock);
      });
    } catch (const std::system_error& e) {
      log::logger("wasapi").warn("audio-compartido-ritmo: {}", e.what());
    }
  }

  StreamLoop loop;
  loop.name = "audio-compartido";
  loop.stop = p.stop.get();
  loop.retry_pause = std::chrono::seconds(1);
  loop.sleep = p.hooks.sleep;
  loop.on_failure = [&](const AudioError& error) {
    if (p.hooks.set_share_status) p.hooks.set_share_status(std::string(kShareAudioFailureText) + error);
  };
  StreamFormat format;
  format.rate = p.rate;
  format.buffer = std::chrono::milliseconds(200);
  format.name = "audio-compartido";
  const OpenCapture open = [&]() -> std::expected<std::unique_ptr<CaptureStream>, AudioError> {
    switch (p.mode) {
      // The choice is read at each opening, so opening again picks up a device chosen meanwhile.
      case SharedAudioMode::InputDevice: return open_capture_endpoint(*p.system, p.choices->input_device(), format);
      case SharedAudioMode::AllButUs:
        return process_loopback_activate(*p.system, platform::audio::current_process_id(),
                                         /*exclude=*/true, format, p.hooks.activation_timeout);
      default:
        return process_loopback_activate(*p.system, p.pid, /*exclude=*/false, format, p.hooks.activation_timeout);
    }
  };
  run_capture_stream(loop, open, [&](std::span<const float> samples) {
    const uint32_t peak = packet_peak(samples);
    {
      // The packet's interleaved samples are the buffer's frames as they stand: one copy.
      std::lock_guard lock(buffer->mutex);
      // The copy may come in several pieces; `first` is a piece's offset in frames, doubled to
      // index the interleaved samples.
      buffer->buffer.append_in_place(samples.size() / 2, [&](mixer::StereoFrame* to, std::size_t first, std::size_t n) {
        std::memcpy(static_cast<void*>(to), samples.data() + 2 * first, n * sizeof(mixer::StereoFrame));
      });
      buffer->buffer.limit_overflow();
    }
    shared_raise_to(*p.level, peak);
    shared_raise_to(*p.peak, peak);
  });
  pump = {};  // the pump sees the same stop flag within 10 ms
  // Set last, once the pump is joined, so whoever sees it can join this thread almost at once.
  p.done->store(true, std::memory_order_release);
}

}  // namespace

SharedAudio::SharedAudio(std::shared_ptr<AudioSystem> system, std::shared_ptr<AudioChoices> choices,
                         SharedAudioHooks hooks)
    : system_(std::move(system)), choices_(std::move(choices)), hooks_(std::move(hooks)) {
  if (hooks_.level) level_ = hooks_.level;
  if (hooks_.peak) peak_ = hooks_.peak;
  source_ = hooks_.make_source(rate_);
}

SharedAudio::~SharedAudio() {
  if (running_) running_->stop->store(true);
  running_.reset();  // joins
  retired_.clear();
}

uint32_t SharedAudio::shared_rate() {
  const auto rate = system_->default_render_rate();
  // A failed query or a rate outside 8,000 to 192,000 Hz falls back to 48,000.
  if (rate && *rate >= 8'000 && *rate <= 192'000) return *rate;
  return kDefaultSharedRate;
}

void SharedAudio::set_shared_audio(SharedAudioMode mode, uint32_t pid) {
  if (running_) {
    running_->stop->store(true, std::memory_order_release);
    // Dropping the handle here would join the thread and block the caller, so it is parked
    // instead.
    retired_.push_back(std::move(running_));
  }
  // Threads that have already ended are joined here, at once; the others later.
  std::erase_if(retired_, [](const auto& capture) { return capture->done->load(std::memory_order_acquire); });

  if (hooks_.store_mode) hooks_.store_mode(mode, pid);
  silence_.clear();
  if (mode == SharedAudioMode::None) {
    if (hooks_.unpublish) hooks_.unpublish();
    return;
  }

  const uint32_t rate = shared_rate();
  // An unchanged rate keeps the source, and so the published track, across a change of mode.
  if (rate != rate_) {
    source_ = hooks_.make_source(rate);
    rate_ = rate;
    if (hooks_.unpublish) hooks_.unpublish();  // the track is made again on the new source
  }

  auto capture = std::make_shared<Capture>();
  CaptureParams params{system_,       choices_,      source_, rate_, mode,  pid,
                       capture->stop, capture->done, level_,  peak_, hooks_};
  try {
    capture->thread = std::jthread([params = std::move(params)] { shared_audio_capture_thread(params); });
    // Assigned only after the thread has started, so capturing() stays false on failure.
    running_ = std::move(capture);
  } catch (const std::system_error& e) {
    log::logger("wasapi").warn("audio-compartido: {}", e.what());
  }
  if (hooks_.publish_if_absent) hooks_.publish_if_absent(source_);
}

}  // namespace vokari::wasapi
