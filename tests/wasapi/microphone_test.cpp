#include "src/wasapi/microphone.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdlib.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "tests/support/run_folder.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using testkit::RecordingSource;

// Counts its builds; scales what it processes by `gain`.
struct ProcessorLog {
  std::vector<std::pair<bool, bool>> builds;  // (echo, gain control)
  int processed = 0;
  std::vector<int32_t> delays;
};

class ScalingProcessor final : public mixer::AudioProcessor {
 public:
  ScalingProcessor(ProcessorLog& log, float gain) : log_(log), gain_(gain) {}
  bool set_stream_delay_ms(int32_t delay) override {
    log_.delays.push_back(delay);
    return false;  // refused; the path goes on
  }
  bool process_stream(std::span<int16_t> samples, int32_t rate, int32_t channels) override {
    EXPECT_EQ(rate, 48'000);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(samples.size(), 480u);
    ++log_.processed;
    for (auto& s : samples) s = static_cast<int16_t>(s * gain_);
    return true;
  }
  bool process_reverse_stream(std::span<int16_t>, int32_t, int32_t) override { return true; }

 private:
  ProcessorLog& log_;
  float gain_;
};

struct Keys final : PushToTalkKeys {
  bool down = false;
  bool held() override { return down; }
};

struct Fixture {
  explicit Fixture(float processor_gain = 1.0f) {
    context = testkit::fresh_mic_context(voice);
    context.keys = keys;
    context.publish_measurement = [this](const ruido::NoiseProfileStatus& s) { published.push_back(s); };
    context.make_processor = [this, processor_gain](bool echo, bool gain) {
      log.builds.emplace_back(echo, gain);
      return std::make_unique<ScalingProcessor>(log, processor_gain);
    };
  }
  std::shared_ptr<RecordingSource> voice = std::make_shared<RecordingSource>();
  std::shared_ptr<Keys> keys = std::make_shared<Keys>();
  ProcessorLog log;
  std::vector<ruido::NoiseProfileStatus> published;
  MicContext context;
};

std::vector<float> tone_packet(std::size_t frames, std::size_t& phase, double amplitude = 0.5) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i, ++phase) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000 * phase / 48'000.0));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

TEST(Microphone, DownmixRule) {
  struct Case {
    float left, right;
    int16_t mono;
  } cases[] = {{1.0f, -1.0f, 0},       {1.0f, 1.0f, 32767}, {-1.0f, -1.0f, -32767}, {2.0f, 2.0f, 32767},
               {-3.0f, -1.0f, -32767}, {0.5f, 0.0f, 8191},  {-0.25f, -0.25f, -8191}};
  for (const auto& c : cases) EXPECT_EQ(downmix_sample(c.left, c.right), c.mono) << c.left << ", " << c.right;
}

// Packets of 441 frames (and an odd trailing sample) still give exact 480-sample frames,
// in order, each run through the module once.
TEST(Microphone, PacketsOfAnySizeBecomeExact480SampleFrames) {
  Fixture f;
  MicPath path(f.context);
  path.start();
  std::size_t phase = 0;
  auto first = tone_packet(441, phase);
  path.process_samples(first);
  EXPECT_TRUE(f.voice->frames.empty());
  for (int i = 0; i < 9; ++i) {
    auto packet = tone_packet(441, phase);
    packet.push_back(0.9f);  // odd count: the last sample is lost
    path.process_samples(packet);
  }
  // 10 × 441 = 4410 frames: 9 whole frames of 480, 90 left pending.
  ASSERT_EQ(f.voice->frames.size(), 9u);
  for (const auto& frame : f.voice->frames) EXPECT_EQ(frame.size(), 480u);
  EXPECT_EQ(f.log.processed, 9);
  EXPECT_EQ(f.log.delays, std::vector<int32_t>(9, kMicStreamDelayMs));
}

// The module is rebuilt when any of levelling, noise reduction or echo changes (the
// noise flag alone included), and not otherwise; push-to-talk is no rebuild.
TEST(Microphone, ModuleRebuiltWhenAFlagChanges) {
  Fixture f;
  f.context.flags->echo_cancel = true;
  MicPath path(f.context);
  path.start();
  std::size_t phase = 0;
  auto frame = [&] {
    auto p = tone_packet(480, phase);
    path.process_samples(p);
  };
  frame();
  f.context.flags->noise_reduction = true;
  frame();
  frame();
  f.context.flags->push_to_talk = true;
  frame();
  f.context.flags->leveling = true;
  frame();
  f.context.flags->echo_cancel = false;
  frame();
  EXPECT_EQ(f.log.builds,
            (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}, {true, true}, {false, true}}));
  // An emptied holder is filled again at the next frame.
  f.context.mixer->processing().replace(nullptr);
  frame();
  EXPECT_EQ(f.log.builds.size(), 5u);
}

// Push-to-talk gates before the module: with the flag on, only both keys held pass the
// voice. The noise reducer delays by 1024 samples, so the gate shows after that.
TEST(Microphone, PushToTalkGatesUnlessBothKeysAreHeld) {
  struct Case {
    bool push_to_talk, keys_held, voice_passes;
  } cases[] = {{false, false, true}, {true, false, false}, {true, true, true}, {false, true, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.context.flags->push_to_talk = c.push_to_talk;
    f.keys->down = c.keys_held;
    MicPath path(f.context);
    path.start();
    std::size_t phase = 0;
    for (int i = 0; i < 10; ++i) {
      auto p = tone_packet(480, phase);
      path.process_samples(p);
    }
    const auto& last = f.voice->frames.back();
    const bool loud = std::ranges::any_of(last, [](int16_t s) { return std::abs(s) > 1000; });
    EXPECT_EQ(loud, c.voice_passes) << c.push_to_talk << c.keys_held;
    const uint32_t level = f.context.mic_level->exchange(0);
    if (c.voice_passes)
      EXPECT_GT(level, 400u);
    else
      EXPECT_EQ(level, 0u);
  }
}

// The meter reads the processed frame (here halved by the module), as the highest level
// since the window last took it.
TEST(Microphone, LevelMeterReadsTheProcessedFrame) {
  Fixture f(0.5f);
  MicPath path(f.context);
  path.start();
  std::size_t phase = 0;
  for (int i = 0; i < 8; ++i) {
    auto p = tone_packet(480, phase, 0.8);
    path.process_samples(p);
  }
  const uint32_t level = f.context.mic_level->exchange(0);
  EXPECT_GE(level, 390u);
  EXPECT_LE(level, 401u);
  f.context.mic_level->store(900);  // not yet read by the window: stays the maximum
  auto p = tone_packet(480, phase, 0.8);
  path.process_samples(p);
  EXPECT_EQ(f.context.mic_level->load(), 900u);
}

TEST(Microphone, DirectPushRulesAndTheirTexts) {
  RecordingSource mono;
  std::vector<int16_t> samples(480);
  struct Case {
    std::size_t count;
    uint32_t rate, channels, per_channel;
    bool refuse;
    std::string error;
  } cases[] = {
      {480, 48'000, 1, 480, false, ""},
      {480, 44'100, 1, 480, false, "sample_rate and num_channels don't match"},
      {480, 48'000, 2, 240, false, "sample_rate and num_channels don't match"},
      {441, 48'000, 1, 441, false, "direct capture requires 10ms frames: got 441 frames, expected 480"},
      {480, 48'000, 1, 480, true, "failed to capture frame without buffering"},
  };
  for (const auto& c : cases) {
    mono.refuse = c.refuse;
    auto r = audio_source_capture_frame(
        mono, PcmFrame{std::span<const int16_t>(samples).first(c.count), c.rate, c.channels, c.per_channel});
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
  RecordingSource stereo(48'000, 2);
  std::vector<int16_t> odd(961);
  EXPECT_EQ(audio_source_capture_frame(stereo, PcmFrame{odd, 48'000, 2, 480}).error(),
            "frame.data length not divisible by channel count");
}

// A finished measurement is published; an accepted one is also written to ruido.txt, a
// rejected one leaves the file as it was.
TEST(Microphone, FinishedMeasurementIsPublishedAndAcceptedOnesAreStored) {
  const std::filesystem::path folder = testkit::scratch_folder("ruido");
  const auto file = folder / "ruido.txt";
  struct Case {
    bool steady;
    ruido::NoiseProfileState state;
  } cases[] = {{true, ruido::NoiseProfileState::Valid}, {false, ruido::NoiseProfileState::Rejected}};
  for (const auto& c : cases) {
    std::ofstream(file) << "anterior";
    Fixture f;
    f.context.data_folder = folder;
    MicPath path(f.context);
    path.start();
    f.context.noise->processor.start_measure();
    uint32_t noise = 1;
    std::vector<float> packet(960);
    for (int frame = 0; frame < 700 && f.published.empty(); ++frame) {
      // Steady hiss, or hiss broken by loud knocks every half second.
      const float loud = !c.steady && frame % 50 < 5 ? 0.8f : 0.01f;
      for (std::size_t i = 0; i < 480; ++i) {
        noise = noise * 1664525u + 1013904223u;
        packet[2 * i] = packet[2 * i + 1] = loud * (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f);
      }
      path.process_samples(packet);
    }
    ASSERT_EQ(f.published.size(), 1u) << c.steady;
    EXPECT_EQ(f.published[0].state, c.state);
    std::ifstream in(file);
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    if (c.steady) {
      ruido::NoiseProcessor reader;
      EXPECT_EQ(ruido::noise_profile_parse(reader, stored), f.published[0]);
    } else {
      EXPECT_EQ(stored, "anterior");
    }
  }
  std::filesystem::remove_all(folder);
}

TEST(Microphone, RefreshKeepsAShownMeasurement) {
  using ruido::NoiseProfileState;
  const ruido::NoiseProfileStatus none{}, measured{-50, 18, NoiseProfileState::Valid},
      rejected{0, 0, NoiseProfileState::Rejected}, file{-60, 12, NoiseProfileState::Valid};
  EXPECT_EQ(refreshed_noise_status(none, file), file);
  EXPECT_EQ(refreshed_noise_status(measured, file), measured);
  EXPECT_EQ(refreshed_noise_status(rejected, none), rejected);
}

}  // namespace
}  // namespace vokari::wasapi
