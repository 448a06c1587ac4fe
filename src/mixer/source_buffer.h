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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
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

namespace detail {
// k / 48 for every fade step, exact.
inline constexpr auto kFadeGains = [] {
  std::array<float, kFadeFrames + 1> gains{};
  for (std::uint32_t k = 0; k <= kFadeFrames; ++k) gains[k] = static_cast<float>(k) / static_cast<float>(kFadeFrames);
  return gains;
}();
}  // namespace detail

class SourceBuffer {
 public:
  // Empty, with room for 49,920 samples (520 ms); grows when full.
  explicit SourceBuffer(std::uint64_t target_frames);

  // Appends frames. Call `limit_overflow` once the whole push is in.
  void push(StereoFrame frame) { append({&frame, 1}); }
  void append(std::span<const StereoFrame> frames);
  // Appends `count` frames that fill(StereoFrame* out, std::size_t first, std::size_t n)
  // writes in place: frames first .. first + n - 1 of the push, in one or two calls
  // (where the ring wraps).
  template <class Fill>
  void append_in_place(std::size_t count, Fill&& fill) {
    while (s_.size + count > ring_.size()) grow();
    const std::size_t tail = (s_.head + s_.size) & (ring_.size() - 1);
    const std::size_t first = std::min(count, ring_.size() - tail);
    fill(ring_.data() + tail, std::size_t{0}, first);
    if (first < count) fill(ring_.data(), first, count - first);
    s_.size += count;
  }
  // The rule after a push: above 48,000 buffered samples, with no resync pending, a
  // playing buffer starts fading out towards a resync and an unprimed one is cut at once.
  void limit_overflow();

  // The next output frame (priming, underrun, drift, interpolation, fades).
  StereoFrame next();
  // Adds `frames` output frames times `scale` into interleaved stereo `bus`.
  void add_next(float* bus, std::size_t frames, float scale);
  // Cuts the buffer back to its target and fades in from silence.
  void resync();

  std::size_t buffered_frames() const { return s_.size; }
  std::size_t buffered_samples() const { return 2 * s_.size; }
  std::uint64_t target_frames() const { return target_frames_; }
  bool primed() const { return s_.primed; }
  double fraction() const { return s_.fraction; }
  double smoothed_fill() const { return s_.smoothed_fill; }
  double rate() const { return s_.rate; }
  float fade_gain() const { return detail::kFadeGains[s_.fade_steps]; }
  bool resync_pending() const { return s_.resync_pending; }
  std::uint64_t underruns() const { return s_.underruns; }
  std::uint64_t resyncs() const { return s_.resyncs; }
  StereoFrame previous_frame() const { return s_.previous_frame; }
  StereoFrame last_output() const { return s_.last_output; }

 private:
  // Everything that changes per output frame, kept apart from the ring so that the
  // mixing loop can hold it in registers.
  struct State {
    std::size_t head = 0;  // ring position of the oldest frame
    std::size_t size = 0;  // buffered frames
    bool primed = false;
    double fraction = 0;
    StereoFrame previous_frame;
    double smoothed_fill = 0;
    double rate = 1.0;
    StereoFrame last_output;
    // The fade gain in whole steps of 1/48 (0 .. 48), so that a fade ends on exactly 0
    // or 1 after 48 frames, which float steps of 1/48 miss by one frame.
    std::uint32_t fade_steps = 0;
    bool resync_pending = false;
    std::uint64_t underruns = 0;
    std::uint64_t resyncs = 0;
  };
  // What a step reads but never changes.
  struct Fixed {
    const StereoFrame* ring;
    std::size_t mask;
    std::uint64_t target_frames;
    double rate_per_excess;  // 0.002 / target
  };

  Fixed fixed() const { return {ring_.data(), ring_.size() - 1, target_frames_, rate_per_excess_}; }
  static StereoFrame step(State& s, const Fixed& f);
  static std::size_t add_steady(State& s, const Fixed& f, float* bus, std::size_t frames, float scale);
  static void resync(State& s, const Fixed& f);
  void grow();

  // Frames in a power-of-two ring.
  std::vector<StereoFrame> ring_;
  std::uint64_t target_frames_;
  double rate_per_excess_;
  State s_;
};

}  // namespace vokari::mixer
