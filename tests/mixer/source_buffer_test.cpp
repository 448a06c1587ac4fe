#include "src/mixer/source_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace vokari::mixer {
namespace {

// Pushes `count` frames whose left value is their index / 32768 and right its negative,
// so every frame is recognisable.
void push_ramp(SourceBuffer& b, std::size_t count, std::size_t first = 0) {
  for (std::size_t i = first; i < first + count; ++i) {
    const float v = static_cast<float>(i) / 32'768.0f;
    b.push({v, -v});
  }
}

void push_constant(SourceBuffer& b, std::size_t count, float v) {
  for (std::size_t i = 0; i < count; ++i) b.push({v, v});
}

// Runs a primed buffer until its fade-in is complete.
void play_until_full_gain(SourceBuffer& b) {
  for (std::uint32_t i = 0; i < kFadeFrames; ++i) b.next();
  ASSERT_EQ(b.fade_gain(), 1.0f);
}

TEST(SourceBuffer, PrimesAtTargetAndDropsOnlyAboveOneAndAHalfTargets) {
  struct Case {
    std::size_t pushed;
    bool primed;
    std::size_t first_kept;  // index of the oldest frame once primed
    std::size_t left_after;  // buffered after the first output
  };
  const Case cases[] = {
      {1919, false, 0, 1919},   // below target: nothing happens
      {1920, true, 0, 1919},    // at target: plays at once
      {2000, true, 0, 1999},    // up to 1.5 x target: nothing dropped
      {2880, true, 0, 2879},    // exactly 1.5 x target: still kept
      {2881, true, 961, 1919},  // above: cut to exactly the target
      {3000, true, 1080, 1919},
  };
  for (const Case& c : cases) {
    SourceBuffer b(kVoiceTargetFrames);
    push_ramp(b, c.pushed);
    const StereoFrame out = b.next();
    EXPECT_EQ(b.primed(), c.primed) << c.pushed;
    EXPECT_EQ(b.buffered_frames(), c.left_after) << c.pushed;
    EXPECT_EQ(out, StereoFrame{}) << c.pushed << ": the first output is faded in from 0";
    if (c.primed) {
      // At fraction 0 the spline passes through the oldest kept frame.
      EXPECT_EQ(b.last_output().left, static_cast<float>(c.first_kept) / 32'768.0f) << c.pushed;
      EXPECT_EQ(b.underruns(), 0u);
    }
  }
}

TEST(SourceBuffer, FadesInOverFortyEightFrames) {
  SourceBuffer b(kVoiceTargetFrames);
  push_constant(b, 1920, 0.5f);
  for (std::uint32_t i = 0; i <= kFadeFrames + 2; ++i) {
    const float expected = 0.5f * static_cast<float>(std::min(i, kFadeFrames)) / 48.0f;
    EXPECT_FLOAT_EQ(b.next().left, expected) << "frame " << i;
  }
}

TEST(SourceBuffer, UnderrunDecaysFromTheLastValueAndWaitsForTheTarget) {
  SourceBuffer b(kVoiceTargetFrames);
  push_constant(b, 1920, 0.5f);
  play_until_full_gain(b);
  // Play until two frames are left; the output is the full value up to there.
  while (b.buffered_frames() >= 3) ASSERT_FLOAT_EQ(b.next().left, 0.5f);
  ASSERT_EQ(b.buffered_frames(), 2u);
  ASSERT_EQ(b.fade_gain(), 1.0f);

  // The underrun frame already carries the lowered gain (after this frame's step).
  for (std::uint32_t i = 1; i <= kFadeFrames; ++i) {
    EXPECT_FLOAT_EQ(b.next().left, 0.5f * static_cast<float>(kFadeFrames - i) / 48.0f) << "frame " << i;
  }
  EXPECT_EQ(b.next().left, 0.0f);
  EXPECT_FALSE(b.primed());
  EXPECT_EQ(b.underruns(), 1u);

  // Refilled below the target it stays silent; at the target it plays again.
  push_constant(b, 1900, 0.25f);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.next().left, 0.0f);
  push_constant(b, 18, 0.25f);
  EXPECT_EQ(b.buffered_frames(), 1920u);
  b.next();
  EXPECT_TRUE(b.primed());
  EXPECT_EQ(b.underruns(), 1u);
}

TEST(SourceBuffer, OverflowCutsAnUnprimedBufferAtOnce) {
  struct Case {
    std::size_t frames;
    std::uint64_t resyncs;
    std::size_t buffered;
  };
  // Counted in samples: 24,000 frames are exactly 48,000 samples, not above.
  for (const Case c : {Case{24'000, 0, 24'000}, Case{24'001, 1, 1920}}) {
    SourceBuffer b(kVoiceTargetFrames);
    push_ramp(b, c.frames);
    b.limit_overflow();
    EXPECT_EQ(b.resyncs(), c.resyncs) << c.frames;
    EXPECT_EQ(b.buffered_frames(), c.buffered) << c.frames;
    EXPECT_FALSE(b.resync_pending());
  }
  // The newest frames are kept, and the cut buffer primes without dropping.
  SourceBuffer b(kVoiceTargetFrames);
  push_ramp(b, 24'001);
  b.limit_overflow();
  b.next();
  EXPECT_TRUE(b.primed());
  EXPECT_EQ(b.last_output().left, static_cast<float>(24'001 - 1920) / 32'768.0f);
}

TEST(SourceBuffer, OverflowFadesAPrimedBufferOutBeforeCutting) {
  SourceBuffer b(kVoiceTargetFrames);
  push_constant(b, 1920, 0.5f);
  play_until_full_gain(b);
  push_constant(b, 24'001, 0.5f);
  b.limit_overflow();
  EXPECT_TRUE(b.resync_pending());
  EXPECT_EQ(b.resyncs(), 0u);

  // Output uses the gain before each step: 48/48, 47/48, ..., 1/48; the cut comes when
  // the gain reaches 0 at the 48th frame.
  for (std::uint32_t i = 0; i < kFadeFrames; ++i) {
    EXPECT_FLOAT_EQ(b.next().left, 0.5f * static_cast<float>(kFadeFrames - i) / 48.0f) << "frame " << i;
    EXPECT_EQ(b.resyncs(), i + 1 == kFadeFrames ? 1u : 0u) << "frame " << i;
  }
  EXPECT_EQ(b.buffered_frames(), 1920u);
  EXPECT_FALSE(b.resync_pending());
  EXPECT_TRUE(b.primed());
  EXPECT_EQ(b.smoothed_fill(), 1920.0);
  // And fades straight back in.
  EXPECT_EQ(b.next().left, 0.0f);
  EXPECT_FLOAT_EQ(b.next().left, 0.5f / 48.0f);
}

TEST(SourceBuffer, DriftCorrectionInterpolatesAndStaysWithinTwoPerMille) {
  // A sine played from far above the target: the smoothed fill rises, the rate climbs to
  // its bound and no further, and every output lies on the sine at the read position.
  const double w = 2.0 * std::numbers::pi * 440.0 / 48'000.0;
  SourceBuffer b(kVoiceTargetFrames);
  std::size_t pushed = 0;
  const auto push = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++pushed) {
      const float v = static_cast<float>(0.5 * std::sin(w * static_cast<double>(pushed)));
      b.push({v, -v});
    }
  };
  push(1920);
  b.next();
  push(18'000);

  double min_rate = 2.0, max_rate = 0.0, worst = 0.0;
  std::size_t consumed_at_bound = 0;
  int calls_at_bound = 0;
  for (int call = 0; call < 60'000; ++call) {
    const std::size_t consumed = pushed - b.buffered_frames();
    const double position = static_cast<double>(consumed) + b.fraction();
    b.next();
    const double expected = 0.5 * std::sin(w * position);
    worst = std::max({worst, std::abs(b.last_output().left - expected), std::abs(b.last_output().right + expected)});
    min_rate = std::min(min_rate, b.rate());
    max_rate = std::max(max_rate, b.rate());
    if (b.rate() == 1.002) {
      if (calls_at_bound++ == 0) consumed_at_bound = consumed;
    }
    push(1);
  }
  EXPECT_LT(worst, 2e-6);
  EXPECT_GE(min_rate, 1.0);
  EXPECT_EQ(max_rate, 1.002);
  ASSERT_GT(calls_at_bound, 10'000);
  // At the bound the buffer consumes 1.002 frames per output frame.
  const double consumed = static_cast<double>(pushed - b.buffered_frames() - consumed_at_bound);
  EXPECT_NEAR(consumed / calls_at_bound, 1.002, 1e-4);
  EXPECT_EQ(b.resyncs(), 0u);
  EXPECT_EQ(b.underruns(), 0u);
}

TEST(SourceBuffer, FillFarAboveTargetStartsAResync) {
  // 150 ms of smoothed excess (target + 7200) marks a resync even without a push.
  SourceBuffer b(kVoiceTargetFrames);
  push_constant(b, 1920, 0.5f);
  b.next();
  push_constant(b, 23'000, 0.5f);
  int calls = 0;
  while (!b.resync_pending() && calls < 2'000'000) {
    b.next();
    b.push({0.5f, 0.5f});
    ++calls;
  }
  ASSERT_TRUE(b.resync_pending());
  EXPECT_GT(b.smoothed_fill(), 1920.0 + 7200.0);
  EXPECT_LT(b.smoothed_fill(), 1920.0 + 7201.0);
  // The frame that set it already took the first step down; 47 more reach 0 and cut.
  for (std::uint32_t i = 1; i < kFadeFrames; ++i) {
    EXPECT_EQ(b.resyncs(), 0u);
    b.next();
  }
  EXPECT_EQ(b.resyncs(), 1u);
  EXPECT_EQ(b.buffered_frames(), 1920u);
}

}  // namespace
}  // namespace vokari::mixer

namespace vokari::mixer {
namespace {

TEST(SourceBuffer, BlockMixingMatchesFrameByFrame) {
  // The mixing loop takes a faster path while a buffer plays steadily; it must give the
  // frames `next` gives, through priming, fades, drift, a resync and an underrun.
  SourceBuffer single(kVoiceTargetFrames);
  SourceBuffer block(kVoiceTargetFrames);
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> jitter(300, 660);
  std::size_t pushed = 0;
  const auto push_both = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++pushed) {
      const float v = static_cast<float>(0.4 * std::sin(0.01 * static_cast<double>(pushed)));
      single.push({v, 0.5f * v});
      block.push({v, 0.5f * v});
    }
    single.limit_overflow();
    block.limit_overflow();
  };
  std::vector<float> bus(960);
  double worst = 0.0;
  for (int call = 0; call < 3000; ++call) {
    if (call == 1000) push_both(19'000);      // far behind: the smoothed fill starts a resync
    if (call == 1500) push_both(23'000);      // overflow: fade out and cut
    if (call < 2000) push_both(jitter(rng));  // jittery arrivals; then nothing: an underrun
    std::ranges::fill(bus, 0.25f);
    block.add_next(bus.data(), 480, 2.0f);
    for (std::size_t i = 0; i < 480; ++i) {
      const StereoFrame f = single.next();
      worst = std::max(
          {worst, std::abs(bus[2 * i] - (0.25 + 2.0 * f.left)), std::abs(bus[2 * i + 1] - (0.25 + 2.0 * f.right))});
    }
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(block.resyncs(), single.resyncs());
  EXPECT_EQ(block.underruns(), single.underruns());
  EXPECT_EQ(block.buffered_frames(), single.buffered_frames());
  EXPECT_GE(single.resyncs(), 2u);
  EXPECT_GE(single.underruns(), 1u);
}

}  // namespace
}  // namespace vokari::mixer
