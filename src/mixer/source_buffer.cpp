#include "src/mixer/source_buffer.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
#if defined(__SSE2__)
  const __m128d bounded =
      _mm_min_sd(_mm_max_sd(_mm_set_sd(excess), _mm_set_sd(-kMaxRateDeviation)), _mm_set_sd(kMaxRateDeviation));
  return 1.0 + _mm_cvtsd_f64(bounded);
#else
  return 1.0 + std::min(std::max(excess, -kMaxRateDeviation), kMaxRateDeviation);
#endif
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

StereoFrame SourceBuffer::next() { return step(s_, fixed()); }

void SourceBuffer::resync() { resync(s_, fixed()); }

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
  // Two passes. The first runs the drift control frame by frame (it is sequential) and
  // notes where each output frame reads and at which fraction; the second interpolates
  // all of them, which no longer depends from frame to frame. The smoothing is one
  // multiply-add and the read position a running sum from which each whole frame passed
  // is taken: the same values as `step` up to rounding, with shorter chains.
  const StereoFrame* base = f.ring + s.head;
  float t[kSteadyBlock];
  std::uint32_t at[kSteadyBlock];  // frames consumed before each output frame

  constexpr double kKeep = 1.0 - kFillSmoothing;
  const double target = static_cast<double>(f.target_frames);
  const double resync_above = target + kResyncExcessFrames;
  double size = static_cast<double>(s.size);
  double smoothed = s.smoothed_fill;
  double rate = s.rate;
  double position = s.fraction;  // fraction + frames consumed in this pass
  double passed = 0.0;
  std::uint32_t consumed = 0;
  bool resync_due = false;
  std::size_t n = 0;
  while (n < frames && !resync_due) {
    smoothed = smoothed * kKeep + size * kFillSmoothing;
    resync_due = smoothed > resync_above;
    rate = rate_for((smoothed - target) * f.rate_per_excess);
    t[n] = static_cast<float>(position - passed);
    at[n] = consumed;
    position += rate;
    // Whole frames passed: 0, 1 or 2. A branch, well predicted (nearly always one), keeps
    // this off the chain from frame to frame, where a conversion to integer would sit.
    while (position >= passed + 1.0) {
      passed += 1.0;
      size -= 1.0;
      ++consumed;
    }
    ++n;
  }

  // Output frame j interpolates from the frame before base[at[j]] (the state's previous
  // frame while nothing has been consumed yet) to base[at[j] + 2].
  std::size_t j = 0;
  for (; j < n && at[j] == 0; ++j) {
    const StereoFrame out = spline(t[j], s.previous_frame, base[0], base[1], base[2]);
    bus[2 * j] += out.left * scale;
    bus[2 * j + 1] += out.right * scale;
  }
#if defined(__SSE2__)
  // Two output frames per step, as (left, right, left, right) lanes, with the same
  // single-precision operations in the same order as `spline`.
  const auto pair = [&](std::uint32_t x, std::uint32_t y) {
    const __m128d low = _mm_load_sd(reinterpret_cast<const double*>(base + x));
    return _mm_castpd_ps(_mm_loadh_pd(low, reinterpret_cast<const double*>(base + y)));
  };
  const __m128 two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f), four = _mm_set1_ps(4.0f);
  const __m128 five = _mm_set1_ps(5.0f), half = _mm_set1_ps(0.5f), gain = _mm_set1_ps(scale);
  for (; j + 1 < n; j += 2) {
    const std::uint32_t a = at[j] - 1;
    const std::uint32_t b = at[j + 1] - 1;
    const __m128 p0 = pair(a, b);
    const __m128 p1 = pair(a + 1, b + 1);
    const __m128 p2 = pair(a + 2, b + 2);
    const __m128 p3 = pair(a + 3, b + 3);
    const __m128 tt = _mm_setr_ps(t[j], t[j], t[j + 1], t[j + 1]);
    const __m128 c1 = _mm_sub_ps(p2, p0);
    const __m128 c2 =
        _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(two, p0), _mm_mul_ps(five, p1)), _mm_mul_ps(four, p2)), p3);
    const __m128 c3 = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(three, _mm_sub_ps(p1, p2)), p3), p0);
    const __m128 inner = _mm_add_ps(c1, _mm_mul_ps(tt, _mm_add_ps(c2, _mm_mul_ps(tt, c3))));
    const __m128 out = _mm_add_ps(p1, _mm_mul_ps(_mm_mul_ps(half, tt), inner));
    _mm_storeu_ps(bus + 2 * j, _mm_add_ps(_mm_loadu_ps(bus + 2 * j), _mm_mul_ps(out, gain)));
  }
#endif
  for (; j < n; ++j) {
    const std::uint32_t a = at[j];
    const StereoFrame out = spline(t[j], base[a - 1], base[a], base[a + 1], base[a + 2]);
    bus[2 * j] += out.left * scale;
    bus[2 * j + 1] += out.right * scale;
  }

  const std::uint32_t last = at[n - 1];
  s.last_output =
      spline(t[n - 1], last > 0 ? base[last - 1] : s.previous_frame, base[last], base[last + 1], base[last + 2]);
  if (consumed > 0) s.previous_frame = base[consumed - 1];
  s.head = (s.head + consumed) & f.mask;
  s.size -= consumed;
  s.fraction = position - passed;
  s.smoothed_fill = smoothed;
  s.rate = rate;
  if (resync_due) {
    s.resync_pending = true;
    --s.fade_steps;  // from full gain: the fade-out's first step
  }
  return n;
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
