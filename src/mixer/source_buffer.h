#pragma once
// The jitter and drift buffer of one played source: it absorbs network jitter and the
// clock drift between a sender (or a capture device) and the local output by playing up
// to 0.2 % faster or slower, interpolating between frames (Catmull-Rom). It primes at its
// target fill, fades in and out over 48 frames (1 ms), decays to silence when it runs
// dry, and cuts itself back to the target when it falls too far behind.
//
// Audio is 48,000 Hz interleaved stereo float; a frame is one left and one right sample.
// The buffer does no locking: its owner guards it (the mixer's table lock, or the
// shared-audio buffer's own lock).
//
//   SourceBuffer b(1920);
//   b.push({0.1f, 0.1f});  // ... as audio arrives
//   b.limit_overflow();    // once after each push
//   StereoFrame f = b.next();  // once per output frame

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vokari::mixer {

struct StereoFrame {
  float left = 0;
  float right = 0;

  friend bool operator==(const StereoFrame&, const StereoFrame&) = default;
};

// Fills the buffer steers towards: 40 ms for a person's voice, 100 ms for other sources.
inline constexpr std::uint64_t kVoiceTargetFrames = 1920;
inline constexpr std::uint64_t kOtherTargetFrames = 4800;
// Above this many buffered samples (500 ms) after a push the buffer is cut back.
inline constexpr std::size_t kOverflowSamples = 48'000;
// A fade in or out takes 48 frames (1 ms): the gain moves by 1/48 per output frame.
inline constexpr std::uint32_t kFadeFrames = 48;

class SourceBuffer {
 public:
  // Empty, with room for 49,920 samples (520 ms); grows when full.
  explicit SourceBuffer(std::uint64_t target_frames);

  // Appends one frame. Call `limit_overflow` once the whole push is in.
  void push(StereoFrame frame);
  // The rule after a push: above 48,000 buffered samples, with no resync pending, a
  // playing buffer starts fading out towards a resync and a primed-less one is cut at once.
  void limit_overflow();

  // The next output frame (priming, underrun, drift, interpolation, fades).
  StereoFrame next();
  // Adds `frames` output frames times `scale` into interleaved stereo `bus`.
  void add_next(float* bus, std::size_t frames, float scale);
  // Cuts the buffer back to its target and fades in from silence.
  void resync();

  std::size_t buffered_frames() const { return size_; }
  std::size_t buffered_samples() const { return 2 * size_; }
  std::uint64_t target_frames() const { return target_frames_; }
  bool primed() const { return primed_; }
  double fraction() const { return fraction_; }
  double smoothed_fill() const { return smoothed_fill_; }
  double rate() const { return rate_; }
  float fade_gain() const { return gain_of(fade_steps_); }
  bool resync_pending() const { return resync_pending_; }
  std::uint64_t underruns() const { return underruns_; }
  std::uint64_t resyncs() const { return resyncs_; }
  StereoFrame previous_frame() const { return previous_frame_; }
  StereoFrame last_output() const { return last_output_; }

 private:
  const StereoFrame& at(std::size_t i) const { return ring_[(head_ + i) & mask_]; }
  static float gain_of(std::uint32_t steps) { return static_cast<float>(steps) / kFadeFrames; }
  void drop_front(std::size_t n);
  void grow();

  // Frames in a power-of-two ring; `head_` is the oldest.
  std::vector<StereoFrame> ring_;
  std::size_t mask_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;

  std::uint64_t target_frames_;
  bool primed_ = false;
  double fraction_ = 0;
  StereoFrame previous_frame_;
  double smoothed_fill_ = 0;
  double rate_ = 1.0;
  StereoFrame last_output_;
  // The fade gain in whole steps of 1/48 (0 .. 48), so that a fade ends on exactly 0 or
  // 1 after 48 frames, which float steps of 1/48 miss by one frame.
  std::uint32_t fade_steps_ = 0;
  bool resync_pending_ = false;
  std::uint64_t underruns_ = 0;
  std::uint64_t resyncs_ = 0;
};

}  // namespace vokari::mixer
