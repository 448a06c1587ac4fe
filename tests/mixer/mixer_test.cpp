#include "src/mixer/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace vokari::mixer {
namespace {

std::vector<std::int16_t> constant_frames(std::size_t frames, std::uint32_t channels, std::int16_t value) {
  return std::vector<std::int16_t>(frames * channels, value);
}

// Mixes `frames` frames and returns them.
std::vector<float> mix_frames(Mixer& m, std::size_t frames) {
  std::vector<float> out(2 * frames, 99.0f);
  m.mix(out);
  return out;
}

std::size_t buffered_frames(const Mixer& m, std::uint64_t key) {
  return static_cast<std::size_t>(std::lround(m.source_stats(key).buffered_ms * 48.0f));
}

TEST(Mixer, NewVoiceStaysSilentUntilItsTargetThenFadesIn) {
  Mixer m;
  m.add_source(1, true);
  const auto ten_ms = constant_frames(480, 2, 16'384);  // 0.5
  for (int i = 0; i < 3; ++i) {
    m.push_samples(1, ten_ms, 2);
    for (float v : mix_frames(m, 480)) ASSERT_EQ(v, 0.0f);
  }
  EXPECT_EQ(buffered_frames(m, 1), 1440u);
  m.push_samples(1, ten_ms, 2);
  const auto out = mix_frames(m, 100);
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_FLOAT_EQ(out[2 * i], 0.5f * static_cast<float>(std::min<std::size_t>(i, 48)) / 48.0f) << i;
    EXPECT_EQ(out[2 * i + 1], out[2 * i]);
  }
}

TEST(Mixer, PushTakesWholeFramesAndTheFirstTwoChannels) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    std::uint32_t channels;
    std::size_t frames;
    float left;
    float right;
  };
  std::vector<std::int16_t> six;
  for (int f = 0; f < 4800; ++f) six.insert(six.end(), {8192, -4096, 32'767, 32'767, -32'768, 1});
  std::vector<std::int16_t> odd_stereo;
  for (int f = 0; f < 4800; ++f) odd_stereo.insert(odd_stereo.end(), {-8192, 4096});
  odd_stereo.push_back(32'767);
  const Case cases[] = {
      {"mono plays on both sides", constant_frames(4800, 1, 8192), 1, 4800, 0.25f, 0.25f},
      {"channels 0 counts as 1", constant_frames(4800, 1, 8192), 0, 4800, 0.25f, 0.25f},
      {"six channels: first two", six, 6, 4800, 0.25f, -0.125f},
      {"odd stereo count: last sample ignored", odd_stereo, 2, 4800, -0.25f, 0.125f},
  };
  for (const Case& c : cases) {
    Mixer m;
    m.add_source(2, false);  // target 4800: primes on exactly these frames
    m.push_samples(2, c.samples, c.channels);
    EXPECT_EQ(buffered_frames(m, 2), c.frames) << c.what;
    const auto out = mix_frames(m, 60);
    EXPECT_FLOAT_EQ(out[2 * 50], c.left) << c.what;
    EXPECT_FLOAT_EQ(out[2 * 50 + 1], c.right) << c.what;
  }
}

// A source's level is the peak of its last whole 10 ms block pushed: a block's peak shows
// once the block is complete, stays for every reader until the next block completes, and
// a block that straddles pushes counts samples from both.
TEST(Mixer, LevelIsThePeakOfTheLastWholeBlock) {
  Mixer m;
  m.add_source(1, true);
  // Mono pushes of 200 frames: the first block ends 80 frames into the third push.
  auto push = [&](std::int16_t value, std::size_t frames = 200) {
    std::vector<std::int16_t> samples(frames, 0);
    samples[frames / 2] = value;
    m.push_samples(1, samples, 1);
  };
  push(8192);
  push(-16'384);
  EXPECT_EQ(m.level(1), 0.0f) << "no whole block yet";
  push(0);
  EXPECT_EQ(m.level(1), 0.5f) << "the first block's peak, from its second push";
  EXPECT_EQ(m.level(1), 0.5f) << "a second reader sees the same level";
  push(0);
  EXPECT_EQ(m.level(1), 0.5f) << "the second block is not whole yet";
  push(-32'768);
  EXPECT_EQ(m.level(1), 1.0f) << "the second block (frames 480..959) holds the loudest sample";
  // One stereo push completing three blocks (the first began 40 frames before it): the
  // level is the last one's.
  std::vector<std::int16_t> stereo(2 * 3 * kLevelBlockFrames, 0);
  stereo[1] = 32'767;       // frame 0, right channel: the first block
  stereo[2 * 1000] = 4096;  // frame 1000: the third block, frames 920..1399
  m.push_samples(1, stereo, 2);
  EXPECT_EQ(m.level(1), 0.125f);
  for (int reader = 0; reader < 3; ++reader) EXPECT_EQ(m.level(1), 0.125f) << reader;
}

TEST(Mixer, UnknownKeysAreNoOpsAndZeros) {
  Mixer m;
  m.push_samples(7, constant_frames(480, 2, 1000), 2);
  m.set_volume(7, 1.5f);
  m.set_source_counter(7, 3);
  m.remove_source(7);
  EXPECT_FALSE(m.has_source(7));
  EXPECT_EQ(m.level(7), 0.0f);
  EXPECT_EQ(m.source_stats(7), SourceStats{});
  for (float v : mix_frames(m, 10)) EXPECT_EQ(v, 0.0f);
}

TEST(Mixer, AddingAnExistingKeyStartsTheSourceAfresh) {
  Mixer m;
  m.add_source(1, true);
  m.push_samples(1, constant_frames(480, 2, 1000), 2);
  m.set_source_counter(1, 9);
  m.set_volume(1, 0.0f);
  m.add_source(1, false);
  EXPECT_EQ(m.source_stats(1), SourceStats{});
  EXPECT_EQ(m.level(1), 0.0f);
  // Now a non-voice source: it needs 4800 frames, and volume is back to 1.
  m.push_samples(1, constant_frames(4799, 2, 8192), 2);
  EXPECT_EQ(mix_frames(m, 60)[100], 0.0f);
  m.push_samples(1, constant_frames(1, 2, 8192), 2);
  EXPECT_FLOAT_EQ(mix_frames(m, 60)[100], 0.25f);
}

TEST(Mixer, StatisticsCopyCountersAndDeriveFillAndRate) {
  Mixer m;
  m.add_source(3, false);
  m.set_source_counter(3, 42);
  m.push_samples(3, constant_frames(7200, 2, 100), 2);  // 1.5 x target: kept whole
  mix_frames(m, 1);
  const SourceStats s = m.source_stats(3);
  EXPECT_EQ(s.dropped_frames, 42u);
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.resyncs, 0u);
  // 7200 - 1 frames left; rate from a smoothed fill of 7200: 1 + 0.5 x 0.002.
  EXPECT_FLOAT_EQ(s.buffered_ms, 7199.0f * 1000.0f / 48'000.0f);
  EXPECT_NEAR(s.rate_permille, 1.0f, 1e-4f);
}

TEST(Mixer, PushOverflowCutsAtOnceOrAfterAFade) {
  Mixer m;
  m.add_source(1, true);
  m.add_source(2, true);
  // Unprimed: 24,001 stereo frames (48,002 samples) are cut to the target at once.
  m.push_samples(1, constant_frames(24'001, 2, 1000), 2);
  EXPECT_EQ(m.source_stats(1).resyncs, 1u);
  EXPECT_EQ(buffered_frames(m, 1), 1920u);
  // Primed: the cut waits for the fade-out (47 frames after the first one).
  m.push_samples(2, constant_frames(1920, 2, 1000), 2);
  mix_frames(m, 100);
  m.push_samples(2, constant_frames(24'001, 2, 1000), 2);
  EXPECT_EQ(m.source_stats(2).resyncs, 0u);
  mix_frames(m, 47);
  EXPECT_EQ(m.source_stats(2).resyncs, 0u);
  mix_frames(m, 1);
  EXPECT_EQ(m.source_stats(2).resyncs, 1u);
  EXPECT_EQ(buffered_frames(m, 2), 1920u);
}

TEST(Mixer, OnlyTheVoiceBusPassesTheSoftKnee) {
  struct Case {
    const char* what;
    bool is_voice;
    std::int16_t level;
    float volume;
    std::uint32_t voice_gain;
    float expected;
  };
  const Case cases[] = {
      // 0.5 x 2.0 x 2.0 = 2.0 on the voice bus: 0.8 + 0.2 tanh(6), just below 1.
      {"voice far above the knee", true, 16'384, 2.0f, 2000, 0.99999754f},
      {"voice at 1.0", true, 16'384, 1.0f, 2000, 0.95231884f},
      {"voice below the knee is linear", true, 8192, 2.0f, 1500, 0.75f},
      {"voice at the knee", true, 13'107, 1.0f, 1000, 13'107.0f / 32'768.0f},
      {"non-voice ignores the voice gain", false, 16'384, 2.0f, 2000, 1.0f},
      {"non-voice has no knee", false, 29'491, 1.0f, 1000, 29'491.0f / 32'768.0f},
      {"non-voice is hard-clipped", false, 24'576, 2.0f, 1000, 1.0f},
      {"volume is clamped to 2", false, 8192, 5.0f, 1000, 0.5f},
      {"negative volume is clamped to 0", false, 8192, -1.0f, 1000, 0.0f},
      {"a volume that is not a number mutes", true, 8192, std::numeric_limits<float>::quiet_NaN(), 1000, 0.0f},
  };
  for (const Case& c : cases) {
    Mixer m;
    m.set_voice_gain(c.voice_gain);
    m.add_source(1, c.is_voice);
    m.set_volume(1, c.volume);
    m.push_samples(1, constant_frames(4800, 2, c.level), 2);
    const auto out = mix_frames(m, 100);
    EXPECT_FLOAT_EQ(out[2 * 60], c.expected) << c.what;
    EXPECT_FLOAT_EQ(out[2 * 60 + 1], c.expected) << c.what;
    if (c.is_voice) {
      EXPECT_LT(out[2 * 60], 1.0f) << c.what;
    }
  }
}

TEST(Mixer, VoicesAreSummedBeforeTheKneeAndOtherSourcesAfter) {
  Mixer m;
  m.add_source(1, true);
  m.add_source(3, true);
  m.add_source(2, false);
  for (std::uint64_t key : {1, 3}) m.push_samples(key, constant_frames(4800, 2, 16'384), 2);
  m.push_samples(2, constant_frames(4800, 2, -16'384), 2);
  const auto out = mix_frames(m, 100);
  // Voices 0.5 + 0.5 = 1.0 through the knee, then the other source's -0.5.
  EXPECT_FLOAT_EQ(out[2 * 60], 0.95231884f - 0.5f);
}

TEST(Mixer, OddCountLeavesTheLastSampleZero) {
  Mixer m;
  m.add_source(2, false);
  m.push_samples(2, constant_frames(4800, 2, 8192), 2);
  std::vector<float> out(2 * 60 + 1, 99.0f);
  m.mix(out);
  EXPECT_FLOAT_EQ(out[2 * 59], 0.25f);
  EXPECT_EQ(out.back(), 0.0f);
}

// Counts sign changes of the left channel in [begin, end) frames.
int zero_crossings(const std::vector<float>& out, std::size_t begin, std::size_t end) {
  int n = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if ((out[2 * i - 2] < 0) != (out[2 * i] < 0)) ++n;
  }
  return n;
}

TEST(Mixer, ChimePlaysTwoNotesOnItsOwnKey) {
  struct Case {
    bool rising;
    double second_hz;
  };
  for (const Case c : {Case{true, 880.0}, Case{false, 494.0}}) {
    Mixer m;
    m.set_voice_gain(4000);  // the chime is not a voice
    m.play_chime(c.rising);
    ASSERT_TRUE(m.has_source(kChimeKey));
    EXPECT_EQ(buffered_frames(m, kChimeKey), 6720u);
    EXPECT_EQ(m.level(kChimeKey), 0.0f);

    const auto out = mix_frames(m, 8000);
    // Each note is 3360 frames; the buffer plays them at most 0.2 % fast, so count
    // crossings clear of the boundary.
    const auto expected_crossings = [](double hz) { return 2.0 * hz * 3300.0 / 48'000.0; };
    EXPECT_NEAR(zero_crossings(out, 10, 3310), expected_crossings(660.0), 2.0) << c.rising;
    EXPECT_NEAR(zero_crossings(out, 3400, 6700), expected_crossings(c.second_hz), 2.0) << c.rising;
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.118f);
    EXPECT_LE(peak, 0.12f);
    // It runs dry into an underrun and stays for the next chime.
    for (std::size_t i = 6800; i < 8000; ++i) EXPECT_EQ(out[2 * i], 0.0f);
    EXPECT_EQ(m.source_stats(kChimeKey).underruns, 1u);
    EXPECT_TRUE(m.has_source(kChimeKey));
  }
}

TEST(Mixer, ChimesQueuedBeforePrimingAreCutToTheTarget) {
  Mixer m;
  m.play_chime(true);
  m.play_chime(false);
  EXPECT_EQ(buffered_frames(m, kChimeKey), 13'440u);
  mix_frames(m, 1);
  EXPECT_NEAR(static_cast<double>(buffered_frames(m, kChimeKey)), 4799.0, 1.0);
}

TEST(Mixer, ChimeQueuedWhilePlayingFollowsWithoutAGap) {
  Mixer m;
  m.play_chime(true);
  mix_frames(m, 3000);
  m.play_chime(false);
  const auto out = mix_frames(m, 12'000);
  // 6720 + 6720 frames minus the 3000 played: sound until about 10,440, no underrun.
  EXPECT_EQ(m.source_stats(kChimeKey).underruns, 1u);
  std::size_t last_sound = 0;
  for (std::size_t i = 0; i < 12'000; ++i) {
    if (out[2 * i] != 0.0f) last_sound = i;
  }
  EXPECT_NEAR(static_cast<double>(last_sound), 10'440.0, 40.0);
}

class RecordingProcessor final : public AudioProcessor {
 public:
  explicit RecordingProcessor(std::vector<std::vector<std::int16_t>>& blocks, bool fail = false)
      : blocks_(blocks), fail_(fail) {}
  bool set_stream_delay_ms(std::int32_t) override { return true; }
  bool process_stream(std::span<std::int16_t>, std::int32_t, std::int32_t) override { return true; }
  bool process_reverse_stream(std::span<std::int16_t> samples, std::int32_t rate, std::int32_t channels) override {
    EXPECT_EQ(rate, 48'000);
    EXPECT_EQ(channels, 2);
    blocks_.emplace_back(samples.begin(), samples.end());
    return !fail_;
  }

 private:
  std::vector<std::vector<std::int16_t>>& blocks_;
  bool fail_;
};

TEST(Mixer, ReverseStreamGoesOutInTenMillisecondBlocks) {
  Mixer m;
  std::vector<std::vector<std::int16_t>> blocks;
  m.processing().replace(std::make_unique<RecordingProcessor>(blocks));
  const std::vector<float> reference = {0.25f, 0.5f, -0.75f, 0.9f};
  m.echo_reference().append(reference);

  std::vector<float> rendered(1440, 0.0f);
  rendered[0] = 0.5f;   // + 0.25
  rendered[1] = 0.75f;  // + 0.5: clamped to 1
  rendered[2] = -0.5f;  // - 0.75: clamped to -1
  rendered[3] = 0.0f;   // + 0.9
  rendered[4] = 0.1f;   // the reference has run out
  rendered[1439] = -0.25f;
  std::vector<std::int16_t> pending;
  m.feed_reference(rendered, pending);

  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].size(), 960u);
  EXPECT_EQ(blocks[0][0], 24'575);  // 0.75 x 32,767, truncated
  EXPECT_EQ(blocks[0][1], 32'767);
  EXPECT_EQ(blocks[0][2], -32'767);
  EXPECT_EQ(blocks[0][3], 29'490);
  EXPECT_EQ(blocks[0][4], 3276);
  EXPECT_EQ(blocks[0][5], 0);
  ASSERT_EQ(pending.size(), 480u);
  EXPECT_EQ(pending.back(), -8191);
  EXPECT_EQ(m.echo_reference().size(), 0u);

  // The next 480 complete a second block, in order.
  m.feed_reference(std::vector<float>(480, 0.0f), pending);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1][479], -8191);
  EXPECT_TRUE(pending.empty());
}

TEST(Mixer, ReverseBlocksAreDroppedWithoutOrDespiteAModule) {
  Mixer m;
  std::vector<std::int16_t> pending;
  m.feed_reference(std::vector<float>(2000, 0.5f), pending);  // no module yet
  EXPECT_EQ(pending.size(), 80u);

  std::vector<std::vector<std::int16_t>> blocks;
  m.processing().replace(std::make_unique<RecordingProcessor>(blocks, /*fail=*/true));
  m.feed_reference(std::vector<float>(1900, 0.5f), pending);
  EXPECT_EQ(blocks.size(), 2u);  // the first refusal does not stop the second block
  EXPECT_EQ(pending.size(), 60u);
}

// A playout gap (nothing drains the queue) leaves at most two device periods behind, the
// newest ones, instead of a lasting offset.
TEST(Mixer, EchoReferenceKeepsOnlyTheNewestTwoDevicePeriods) {
  EXPECT_EQ(EchoReferenceQueue::kMaxSamples, 3'840u);
  Mixer m;
  std::vector<float> samples(60'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 7) / 10.0f;
  m.echo_reference().append(samples);
  m.echo_reference().append_silence(10);
  EXPECT_EQ(m.echo_reference().size(), EchoReferenceQueue::kMaxSamples);

  std::vector<std::int16_t> pending;
  m.feed_reference(std::vector<float>(1, 0.0f), pending);
  // The oldest kept is sample 56,170 of the first packet (60,010 − 3,840).
  EXPECT_EQ(pending[0], static_cast<std::int16_t>(samples[56'170] * 32'767.0f));
}

TEST(Mixer, VoiceGainFromDecibels) {
  struct Case {
    float db;
    std::uint32_t gain;
  };
  const Case cases[] = {
      {0.0f, 1000},
      {6.0f, 1995},
      {9.0f, 2818},
      {12.0f, 3981},
      {-20.0f, 100},
      {-1000.0f, 0},
      {200.0f, std::numeric_limits<std::uint32_t>::max()},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(voice_gain_from_db(c.db), c.gain) << c.db;
}

}  // namespace
}  // namespace vokari::mixer

namespace vokari::mixer {
namespace {

TEST(Mixer, ThreadsOfTheAudioPathsShareIt) {
  // Every kind of caller at once, bounded in count; meant for the thread sanitizer,
  // and a deadlock between the three locks would hang here.
  Mixer m;
  m.add_source(1, true);
  m.add_source(2, false);
  std::atomic<int> reverse_blocks{0};
  class Counting final : public AudioProcessor {
   public:
    explicit Counting(std::atomic<int>& n) : n_(n) {}
    bool set_stream_delay_ms(std::int32_t) override { return true; }
    bool process_stream(std::span<std::int16_t>, std::int32_t, std::int32_t) override { return true; }
    bool process_reverse_stream(std::span<std::int16_t>, std::int32_t, std::int32_t) override {
      ++n_;
      return true;
    }

   private:
    std::atomic<int>& n_;
  };

  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // playout
    std::vector<float> out(960);
    std::vector<std::int16_t> pending;
    for (int i = 0; i < kRounds; ++i) {
      m.mix(out);
      m.feed_reference(out, pending);
    }
  });
  for (std::uint64_t key : {1, 2}) {
    threads.emplace_back([&, key] {  // receive threads
      const auto frame = constant_frames(480, 2, 3000);
      for (int i = 0; i < kRounds; ++i) {
        m.push_samples(key, frame, 2);
        m.set_source_counter(key, static_cast<std::uint64_t>(i));
      }
    });
  }
  threads.emplace_back([&] {  // engine
    for (int i = 0; i < kRounds; ++i) {
      m.set_volume(1, 0.5f);
      m.source_stats(2);
      if (i % 50 == 0) {
        m.add_source(3, true);
        m.remove_source(3);
      }
    }
  });
  threads.emplace_back([&] {  // window
    for (int i = 0; i < kRounds; ++i) {
      m.level(1);
      m.set_voice_gain(1000 + static_cast<std::uint32_t>(i));
      if (i % 100 == 0) m.play_chime(i % 200 == 0);
    }
  });
  threads.emplace_back([&] {  // echo reference and microphone
    const std::vector<float> packet(960, 0.1f);
    for (int i = 0; i < kRounds; ++i) {
      m.echo_reference().append(packet);
      if (i % 100 == 0) m.processing().replace(std::make_unique<Counting>(reverse_blocks));
      m.processing().with([](std::unique_ptr<AudioProcessor>& p) {
        std::vector<std::int16_t> chunk(480);
        if (p) p->process_stream(chunk, 48'000, 1);
      });
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(m.has_source(1));
  EXPECT_FALSE(m.has_source(3));
  EXPECT_EQ(m.source_stats(2).dropped_frames, static_cast<std::uint64_t>(kRounds - 1));
}

}  // namespace
}  // namespace vokari::mixer
