#include "src/hwenc/rate_control.h"

#include <gtest/gtest.h>

#include <optional>

namespace vokari::hwenc {
namespace {

using namespace std::chrono_literals;
using Time = ShareRateControl::Time;

struct ScriptedTrack final : TrackFeedback {
  std::optional<uint32_t> target;
  bool key_request = false;
  int key_reads = 0;
  std::optional<uint32_t> bitrate_target() override { return target; }
  bool take_keyframe_request() override {
    ++key_reads;
    return std::exchange(key_request, false);
  }
};

const Time t0 = Time(10s);

TEST(ShareRateControl, TargetAndFrameRateTable) {
  struct Case {
    const char* what;
    uint32_t cap;
    std::optional<uint32_t> target;
    uint32_t width, height, configured_fps;
    uint32_t want_target;
    double want_fps;
  };
  const Case cases[] = {
      {"start is min(cap, 4M)", 8'000'000, std::nullopt, 1920, 1080, 60, 4'000'000, 60},
      {"start below 4M keeps the cap", 2'000'000, std::nullopt, 1920, 1080, 60, 2'000'000, 30},
      {"1080p at 1M runs at 15", 10'000'000, 1'000'000, 1920, 1080, 60, 1'000'000, 15},
      {"1080p at 2M runs at 30", 10'000'000, 2'000'000, 1920, 1080, 60, 2'000'000, 30},
      {"1080p at 4M runs at 60", 10'000'000, 4'000'000, 1920, 1080, 60, 4'000'000, 60},
      {"1080p at exactly 1.5M is not below the 15 step", 10'000'000, 1'500'000, 1920, 1080, 60, 1'500'000, 30},
      {"1080p at exactly 3M is not below the 30 step", 10'000'000, 3'000'000, 1920, 1080, 60, 3'000'000, 60},
      {"720p at 2M still runs at 60", 10'000'000, 2'000'000, 1280, 720, 60, 2'000'000, 60},
      {"configured 30 caps 60", 10'000'000, 4'000'000, 1920, 1080, 30, 4'000'000, 30},
      {"configured 0 counts as 1", 10'000'000, 4'000'000, 1920, 1080, 0, 4'000'000, 1},
      {"floor 150,000", 8'000'000, 100'000, 64, 64, 60, 150'000, 60},
      {"a target of 0 is raised to the floor", 8'000'000, 0, 1920, 1080, 60, 150'000, 15},
      {"cap lowers a larger target", 8'000'000, 20'000'000, 1920, 1080, 60, 8'000'000, 60},
      {"a cap below the floor gives the floor", 100'000, 20'000'000, 64, 64, 60, 150'000, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShareRateControl rc(c.cap, t0);
    ScriptedTrack track;
    track.target = c.target;
    RateOutcome out = rc.decide(t0, c.width, c.height, c.configured_fps, track);
    EXPECT_EQ(rc.target_bitrate(), c.want_target);
    EXPECT_EQ(rc.frame_rate(), c.want_fps);
    EXPECT_EQ(out.new_target, c.target ? std::optional<uint32_t>(c.want_target) : std::nullopt);
    EXPECT_EQ(out.decision, RateDecision::Encode);
  }
}

TEST(ShareRateControl, TargetIsKeptWhenTheSourceHasNone) {
  ShareRateControl rc(10'000'000, t0);
  ScriptedTrack track;
  track.target = 1'000'000;
  rc.decide(t0, 1920, 1080, 60, track);
  track.target.reset();
  RateOutcome out = rc.decide(t0 + 1s, 1920, 1080, 60, track);
  EXPECT_EQ(rc.target_bitrate(), 1'000'000u);
  EXPECT_FALSE(out.new_target.has_value());
}

// 720p at 2 Mbit/s: 60 frames a second, so frames must be 15 ms apart (0.9 / 60).
TEST(ShareRateControl, SpacingThenKeyRequestThenBudget) {
  ShareRateControl rc(10'000'000, t0);
  ScriptedTrack track;
  track.target = 2'000'000;
  auto decide = [&](Time t) { return rc.decide(t, 1280, 720, 60, track).decision; };

  ASSERT_EQ(decide(t0), RateDecision::Encode);
  rc.on_encoded(t0, 100'000);  // 50 ms worth of bits owed

  // Too early: skipped, and a pending key-frame request is left for the next frame.
  track.key_request = true;
  const int reads = track.key_reads;
  EXPECT_EQ(decide(t0 + 14ms), RateDecision::Skip);
  EXPECT_EQ(track.key_reads, reads) << "the spacing rule is decided before the request is read";
  EXPECT_TRUE(track.key_request);
  // Once 0.9 / f has passed the frame may go; the request is taken now.
  EXPECT_EQ(decide(t0 + 16ms), RateDecision::KeyFrame);
  EXPECT_FALSE(track.key_request);

  // A large frame puts 1 s of bits into the budget: frames are skipped until it drains
  // to 0.2 s, but a key-frame request still wins.
  rc.on_encoded(t0 + 16ms, 2'000'000);
  EXPECT_EQ(decide(t0 + 40ms), RateDecision::Skip);
  track.key_request = true;
  EXPECT_EQ(decide(t0 + 60ms), RateDecision::KeyFrame);
  rc.on_encoded(t0 + 60ms, 0);
  // Budget after the drain at 60 ms: 100k + 2M - 2M * 0.06 = 1.98 Mbit; it is down to
  // 0.2 s worth (400k) 0.79 s later.
  EXPECT_EQ(decide(t0 + 840ms), RateDecision::Skip);
  EXPECT_EQ(decide(t0 + 851ms), RateDecision::Encode);
  EXPECT_NEAR(rc.budget_bits(), 398'000.0, 1.0);
  // A long pause never leaves a negative budget behind.
  EXPECT_EQ(decide(t0 + 60s), RateDecision::Encode);
  EXPECT_EQ(rc.budget_bits(), 0.0);
}

TEST(ShareRateControl, LowerFrameRateWidensTheSpacing) {
  // 1080p at 1 Mbit/s runs at 15: frames 60 ms apart.
  ShareRateControl rc(10'000'000, t0);
  ScriptedTrack track;
  track.target = 1'000'000;
  ASSERT_EQ(rc.decide(t0, 1920, 1080, 60, track).decision, RateDecision::Encode);
  rc.on_encoded(t0, 0);
  EXPECT_EQ(rc.decide(t0 + 59ms, 1920, 1080, 60, track).decision, RateDecision::Skip);
  EXPECT_EQ(rc.decide(t0 + 61ms, 1920, 1080, 60, track).decision, RateDecision::Encode);
}

}  // namespace
}  // namespace vokari::hwenc
