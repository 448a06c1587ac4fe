#include "src/mixer/source_buffer.h"

#include <algorithm>
#include <cstring>

namespace vokari::mixer {

namespace {

// Frames the ring holds at creation: the smallest power of two with room for 24,960
// frames (49,920 samples, 520 ms).
constexpr std::size_t kInitialFrames = 32'768;
// The fill is smoothed over about 240,000 output frames (5 s).
constexpr double kFillSmoothing = 1.0 / 240'000.0;
// The playback rate stays within 1 -/+ 0.002.
constexpr double kMaxRateDeviation = 0.002;
// A playing buffer whose smoothed fill is this far above target (150 ms) is cut back.
constexpr double kResyncExcessFrames = 7200.0;
// Frames mixed per pass of the steady-state loop.
constexpr std::size_t kSteadyBlock = 128;

// Catmull-Rom through p1 .. p2 at t, with p0 and p3 as the outer support points, in
// single precision; both channels at once.
[[gnu::always_inline]] inline StereoFrame spline(float t, const StereoFrame& p0, const StereoFrame& p1,
                                                 const StereoFrame& p2, const StereoFrame& p3) {
  const auto one = [t](float q0, float q1, float q2, float q3) {
    return q1 +
           0.5f * t * ((q2 - q0) + t * ((2.0f * q0 - 5.0f * q1 + 4.0f * q2 - q3) + t * (3.0f * (q1 - q2) + q3 - q0)));
  };
  return {one(p0.left, p1.left, p2.left, p3.left), one(p0.right, p1.right, p2.right, p3.right)};
}

// 1 + the drift correction, within 1 -/+ 0.002.
[[gnu::always_inline]] inline double rate_for(double excess) {
  return 1.0 + std::min(std::max(excess, -kMaxRateDeviation), kMaxRateDeviation);
}

}  // namespace

SourceBuffer::SourceBuffer(std::uint64_t target_frames)
    : ring_(kInitialFrames),
      target_frames_(target_frames),
      rate_per_excess_(target_frames > 0 ? kMaxRateDeviation / static_cast<double>(target_frames) : 0.0) {}

void SourceBuffer::append(std::span<const StereoFrame> frames) {
  append_in_place(frames.size(), [&](StereoFrame* out, std::size_t first, std::size_t n) {
    std::memcpy(out, frames.data() + first, n * sizeof(StereoFrame));
  });
}

void SourceBuffer::limit_overflow() {
  if (buffered_samples() <= kOverflowSamples || s_.resync_pending) return;
  if (s_.primed) {
    s_.resync_pending = true;  // fade out first; `next` cuts once the gain is 0
  } else {
    resync(s_, fixed());
  }
}

StereoFrame SourceBuffer::next() { return step(s_, fixed()); }

void SourceBuffer::resync() { resync(s_, fixed()); }

[[gnu::always_inline]] inline StereoFrame SourceBuffer::step(State& s, const Fixed& f) {
  const auto at = [&](std::size_t i) -> const StereoFrame& { return f.ring[(s.head + i) & f.mask]; };
  const auto drop_front = [&](std::size_t n) {
    s.head = (s.head + n) & f.mask;
    s.size -= n;
  };
  const std::size_t n = s.size;

  if (!s.primed && n >= f.target_frames) {
    if (n > f.target_frames * 3 / 2) drop_front(n - f.target_frames);
    s.primed = true;
    s.fraction = 0;
    s.smoothed_fill = static_cast<double>(s.size);
    if (s.size > 0) s.previous_frame = at(0);
  }
  if (s.primed && n < 3) {
    s.primed = false;
    ++s.underruns;
  }
  if (!s.primed) {
    // Not playing: the last sound decays to silence over 48 frames.
    if (s.fade_steps > 0) --s.fade_steps;
    const float gain = detail::kFadeGains[s.fade_steps];
    return {s.last_output.left * gain, s.last_output.right * gain};
  }

  // Drift: steer the rate by how far the smoothed fill is from the target.
  const double target = static_cast<double>(f.target_frames);
  s.smoothed_fill += (static_cast<double>(n) - s.smoothed_fill) * kFillSmoothing;
  if (s.smoothed_fill > target + kResyncExcessFrames && !s.resync_pending) s.resync_pending = true;
  s.rate = rate_for((s.smoothed_fill - target) * f.rate_per_excess);

  // Catmull-Rom between the previous frame and the three oldest buffered ones.
  s.last_output = spline(static_cast<float>(s.fraction), s.previous_frame, at(0), at(1), at(2));

  s.fraction += s.rate;
  while (s.fraction >= 1.0 && s.size >= 3) {
    s.previous_frame = at(0);
    drop_front(1);
    s.fraction -= 1.0;
  }

  const float gain = detail::kFadeGains[s.fade_steps];
  const StereoFrame out{s.last_output.left * gain, s.last_output.right * gain};
  if (s.resync_pending) {
    if (s.fade_steps > 0) --s.fade_steps;
    if (s.fade_steps == 0) resync(s, f);
  } else if (s.fade_steps < kFadeFrames) {
    ++s.fade_steps;
  }
  return out;
}

void SourceBuffer::add_next(float* bus, std::size_t frames, float scale) {
  State s = s_;
  const Fixed f = fixed();
  std::size_t i = 0;
  while (i < frames) {
    const std::size_t block = std::min(kSteadyBlock, frames - i);
    // Steady state: playing at full gain with no resync due, with enough frames buffered
    // in one stretch of the ring that neither an underrun nor the early stop of the
    // advance can happen within the block (the advance takes at most two frames per
    // output frame from a fraction below 1).
    if (s.primed && !s.resync_pending && s.fade_steps == kFadeFrames && s.fraction < 1.0 && s.size >= 2 * block + 3 &&
        s.head + 2 * block + 3 <= f.mask + 1) {
      i += add_steady(s, f, bus + 2 * i, block, scale);
    } else {
      const StereoFrame out = step(s, f);
      bus[2 * i] += out.left * scale;
      bus[2 * i + 1] += out.right * scale;
      ++i;
    }
  }
  s_ = s;
}

// `step` for the steady state: the same arithmetic without the checks that cannot fire.
// Stops after the frame that sets `resync_pending`.
std::size_t SourceBuffer::add_steady(State& s, const Fixed& f, float* bus, std::size_t frames, float scale) {
  const StereoFrame* p = f.ring + s.head;
  double size = static_cast<double>(s.size);
  double fraction = s.fraction;
  double smoothed = s.smoothed_fill;
  double rate = s.rate;
  StereoFrame previous = s.previous_frame;
  StereoFrame last = s.last_output;
  const double target = static_cast<double>(f.target_frames);
  const double resync_above = target + kResyncExcessFrames;
  bool resync_due = false;
  // The smoothing as one multiply-add (the loop's longest dependency), and the read
  // position as a running sum from which each whole frame passed is taken: the same
  // values as `step` up to rounding, with shorter chains from frame to frame.
  constexpr double kKeep = 1.0 - kFillSmoothing;
  double position = fraction;  // fraction + frames consumed in this pass
  double passed = 0.0;
  std::size_t i = 0;
  while (i < frames && !resync_due) {
    smoothed = smoothed * kKeep + size * kFillSmoothing;
    resync_due = smoothed > resync_above;
    rate = rate_for((smoothed - target) * f.rate_per_excess);
    last = spline(static_cast<float>(position - passed), previous, p[0], p[1], p[2]);
    position += rate;
    while (position >= passed + 1.0) {
      previous = *p++;
      size -= 1.0;
      passed += 1.0;
    }
    bus[2 * i] += last.left * scale;
    bus[2 * i + 1] += last.right * scale;
    ++i;
  }
  fraction = position - passed;
  const auto consumed = static_cast<std::size_t>(p - (f.ring + s.head));
  s.head = (s.head + consumed) & f.mask;
  s.size -= consumed;
  s.fraction = fraction;
  s.smoothed_fill = smoothed;
  s.rate = rate;
  s.previous_frame = previous;
  s.last_output = last;
  if (resync_due) {
    s.resync_pending = true;
    --s.fade_steps;  // from full gain: the fade-out's first step
  }
  return i;
}

void SourceBuffer::resync(State& s, const Fixed& f) {
  s.resync_pending = false;
  if (s.size > f.target_frames) {
    const std::size_t n = s.size - f.target_frames;
    s.head = (s.head + n) & f.mask;
    s.size -= n;
  }
  s.smoothed_fill = static_cast<double>(f.target_frames);
  s.fade_steps = 0;
  if (s.size > 0) s.previous_frame = f.ring[s.head];
  ++s.resyncs;
}

void SourceBuffer::grow() {
  std::vector<StereoFrame> bigger(ring_.size() * 2);
  const std::size_t mask = ring_.size() - 1;
  for (std::size_t i = 0; i < s_.size; ++i) bigger[i] = ring_[(s_.head + i) & mask];
  ring_ = std::move(bigger);
  s_.head = 0;
}

}  // namespace vokari::mixer
