#pragma once
// The rate control of a share sent through our own H.264 encoder. The media library
// does not pace pre-encoded video, so before each frame this decides whether to encode
// it, encode it as a key frame or skip it: the frame rate steps down for large pictures
// at low bit rates, frames keep a minimum spacing, and a leaky bit budget skips frames
// while more than 0.2 s worth of bits is still owed. Pure logic, one per share, used by
// the sending thread only.

#include <chrono>
#include <cstdint>
#include <optional>

namespace vokari::hwenc {

enum class RateDecision : uint8_t { Encode = 0, KeyFrame = 1, Skip = 2 };

// Lowest target bit rate taken from the congestion control.
inline constexpr uint32_t kMinShareBitrate = 150'000;
// The target a share starts with when the cap allows it.
inline constexpr uint32_t kStartShareBitrate = 4'000'000;
// Pixels of a 1920 x 1080 picture: the unit of the bits-per-pixel steps.
inline constexpr double kFullHdPixels = 2'073'600.0;

// What the shared track's pre-encoded source tells the sender.
class TrackFeedback {
 public:
  virtual ~TrackFeedback() = default;
  // The bit rate in bit/s that the congestion control allows the track now, if known.
  virtual std::optional<uint32_t> bitrate_target() = 0;
  // True when a receiver asked for a key frame since the last call; reading clears it.
  virtual bool take_keyframe_request() = 0;
};

// The frame rate for a picture of `width` x `height` at `bits` bit/s: 15 when it has
// fewer bits per pixel than 1.5 Mbit/s gives 1080p, 30 below 3 Mbit/s at 1080p, else 60;
// at most `configured_fps` (0 counts as 1).
double share_frame_rate(uint32_t width, uint32_t height, double bits, uint32_t configured_fps);

struct RateOutcome {
  RateDecision decision = RateDecision::Encode;
  // Set when the congestion control gave a target this frame: the encoder takes it.
  std::optional<uint32_t> new_target;
};

class ShareRateControl {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // `bitrate_cap` comes from the share quality; the target starts at min(cap, 4,000,000).
  ShareRateControl(uint32_t bitrate_cap, Time now);

  // The decision for the next frame of `width` x `height` (both even). A key-frame
  // request is read only when the spacing rule lets the frame through, so a request
  // that arrives too early waits for the next frame.
  RateOutcome decide(Time now, uint32_t width, uint32_t height, uint32_t configured_fps, TrackFeedback& track);

  // The frame decided on at `decided` was encoded into `bits` bits (0 for no output). The
  // spacing rule counts from the decision, not from the end of the encode: a software
  // encode takes a good part of a frame period, and counted from its end the next frame
  // would come too early and be skipped.
  void on_encoded(Time decided, double bits);
  // Output of an earlier frame that came after its encode call: only the budget grows.
  void on_late_output(double bits);

  uint32_t target_bitrate() const { return target_; }
  double frame_rate() const { return frame_rate_; }
  double budget_bits() const { return budget_; }

 private:
  uint32_t cap_;
  uint32_t target_;
  double frame_rate_ = 60.0;
  double budget_ = 0.0;
  Time last_budget_update_;
  std::optional<Time> last_encoded_;
};

}  // namespace vokari::hwenc
