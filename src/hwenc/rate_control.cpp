/*
 * Keeps a debt of bits for one share and decides from it and the frame spacing. decide() pays the
 * debt down at the target rate over the elapsed time, while on_encoded() and on_late_output() add
 * the bits produced. Without those reports neither the spacing nor the debt holds a frame back.
 */
#include "src/hwenc/rate_control.h"

#include <algorithm>

namespace vokari::hwenc {

namespace {

double seconds_between(ShareRateControl::Time from, ShareRateControl::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double share_frame_rate(uint32_t width, uint32_t height, double bits, uint32_t configured_fps) {
  const double pixel_ratio = static_cast<double>(width) * static_cast<double>(height) / kFullHdPixels;
  double fps = 60.0;
  // At 1280 x 720 the ratio is about 0.444, so the steps fall near 667 kbit/s and 1.33 Mbit/s; 1
  // Mbit/s gives 30.
  if (1'500'000.0 * pixel_ratio > bits) {
    fps = 15.0;
  } else if (3'000'000.0 * pixel_ratio > bits) {
    fps = 30.0;
  }
  return std::max(std::min(fps, static_cast<double>(configured_fps == 0 ? 1 : configured_fps)), 1.0);
}

ShareRateControl::ShareRateControl(uint32_t bitrate_cap, Time now)
    : cap_(bitrate_cap), target_(std::min(bitrate_cap, kStartShareBitrate)), last_budget_update_(now) {}

RateOutcome ShareRateControl::decide(Time now, uint32_t width, uint32_t height, uint32_t configured_fps,
                                     TrackFeedback& track) {
  RateOutcome out;
  if (std::optional<uint32_t> wanted = track.bitrate_target()) {
    // The minimum wins over a smaller cap: a cap of 100,000 still yields 150,000.
    target_ = std::max(std::min(*wanted, std::max(cap_, kMinShareBitrate)), kMinShareBitrate);
    out.new_target = target_;
  }
  const double bits = target_;
  const double fps = share_frame_rate(width, height, bits, configured_fps);
  frame_rate_ = fps;

  // The 10% slack tolerates jitter: at 30 fps a frame passes from 30 ms on. Returning here leaves
  // the budget clock alone, so the next drain covers this interval too.
  if (last_encoded_ && seconds_between(*last_encoded_, now) < 0.9 / fps) {
    out.decision = RateDecision::Skip;
    return out;
  }

  budget_ = std::max(budget_ - seconds_between(last_budget_update_, now) * bits, 0.0);
  last_budget_update_ = now;

  if (track.take_keyframe_request()) {
    out.decision = RateDecision::KeyFrame;
  } else if (budget_ > 0.2 * bits) {
    // At 4 Mbit/s frames are skipped above 800,000 owed bits; a key-frame request goes ahead
    // regardless.
    out.decision = RateDecision::Skip;
  } else {
    out.decision = RateDecision::Encode;
  }
  return out;
}

void ShareRateControl::on_encoded(Time decided, double bits) {
  last_encoded_ = decided;
  budget_ += bits;
}

void ShareRateControl::on_late_output(double bits) { budget_ += bits; }

}  // namespace vokari::hwenc
