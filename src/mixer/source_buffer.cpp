#include "src/mixer/source_buffer.h"

#include <algorithm>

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

}  // namespace

SourceBuffer::SourceBuffer(std::uint64_t target_frames)
    : ring_(kInitialFrames), mask_(kInitialFrames - 1), target_frames_(target_frames) {}

void SourceBuffer::push(StereoFrame frame) {
  if (size_ == ring_.size()) grow();
  ring_[(head_ + size_) & mask_] = frame;
  ++size_;
}

void SourceBuffer::limit_overflow() {
  if (buffered_samples() <= kOverflowSamples || resync_pending_) return;
  if (primed_) {
    resync_pending_ = true;  // fade out first; `next` cuts once the gain is 0
  } else {
    resync();
  }
}

StereoFrame SourceBuffer::next() {
  const std::size_t n = size_;

  if (!primed_ && n >= target_frames_) {
    if (n > target_frames_ * 3 / 2) drop_front(n - target_frames_);
    primed_ = true;
    fraction_ = 0;
    smoothed_fill_ = static_cast<double>(size_);
    if (size_ > 0) previous_frame_ = at(0);
  }
  if (primed_ && n < 3) {
    primed_ = false;
    ++underruns_;
  }
  if (!primed_) {
    // Not playing: the last sound decays to silence over 48 frames.
    if (fade_steps_ > 0) --fade_steps_;
    const float gain = gain_of(fade_steps_);
    return {last_output_.left * gain, last_output_.right * gain};
  }

  // Drift: steer the rate by how far the smoothed fill is from the target.
  const double target = static_cast<double>(target_frames_);
  smoothed_fill_ += (static_cast<double>(n) - smoothed_fill_) * kFillSmoothing;
  if (smoothed_fill_ > target + kResyncExcessFrames && !resync_pending_) resync_pending_ = true;
  rate_ = 1.0 + std::clamp((smoothed_fill_ - target) / target * kMaxRateDeviation, -kMaxRateDeviation,
                           kMaxRateDeviation);

  // Catmull-Rom between the previous frame and the three oldest buffered ones.
  const float t = static_cast<float>(fraction_);
  const auto spline = [t](float p0, float p1, float p2, float p3) {
    return p1 + 0.5f * t *
                    ((p2 - p0) + t * ((2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) +
                                      t * (3.0f * (p1 - p2) + p3 - p0)));
  };
  const StereoFrame& p0 = previous_frame_;
  const StereoFrame& p1 = at(0);
  const StereoFrame& p2 = at(1);
  const StereoFrame& p3 = at(2);
  last_output_ = {spline(p0.left, p1.left, p2.left, p3.left),
                  spline(p0.right, p1.right, p2.right, p3.right)};

  fraction_ += rate_;
  while (fraction_ >= 1.0 && size_ >= 3) {
    previous_frame_ = at(0);
    drop_front(1);
    fraction_ -= 1.0;
  }

  const float gain = gain_of(fade_steps_);
  const StereoFrame out{last_output_.left * gain, last_output_.right * gain};
  if (resync_pending_) {
    if (fade_steps_ > 0) --fade_steps_;
    if (fade_steps_ == 0) resync();
  } else if (fade_steps_ < kFadeFrames) {
    ++fade_steps_;
  }
  return out;
}

void SourceBuffer::add_next(float* bus, std::size_t frames, float scale) {
  for (std::size_t i = 0; i < frames; ++i) {
    const StereoFrame f = next();
    bus[2 * i] += f.left * scale;
    bus[2 * i + 1] += f.right * scale;
  }
}

void SourceBuffer::resync() {
  resync_pending_ = false;
  if (size_ > target_frames_) drop_front(size_ - target_frames_);
  smoothed_fill_ = static_cast<double>(target_frames_);
  fade_steps_ = 0;
  if (size_ > 0) previous_frame_ = at(0);
  ++resyncs_;
}

void SourceBuffer::drop_front(std::size_t n) {
  n = std::min(n, size_);
  head_ = (head_ + n) & mask_;
  size_ -= n;
}

void SourceBuffer::grow() {
  std::vector<StereoFrame> bigger(ring_.size() * 2);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = at(i);
  ring_ = std::move(bigger);
  mask_ = ring_.size() - 1;
  head_ = 0;
}

}  // namespace vokari::mixer
