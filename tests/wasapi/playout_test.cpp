#include "src/wasapi/playout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/audio/process_table.h"
#include "testing/pulse/pulse_server.h"
#include "tests/support/eventually.h"
#include "tests/support/sound_recording.h"
#include "tests/wasapi/fake_audio.h"

namespace vokari::wasapi {
namespace {

using namespace std::chrono_literals;
using testkit::PulseServer;
using testkit::tone_level;

using testkit::record;

// Keeps a mixer source fed with a tone, as a receive thread would.
class Feeder {
 public:
  Feeder(mixer::Mixer& mixer, uint64_t key, double hz)
      : thread_([&mixer, key, hz, this](std::stop_token stop) {
          std::size_t phase = 0;
          auto next = std::chrono::steady_clock::now();
          while (!stop.stop_requested()) {
            mixer.push_samples(key, testkit::stereo_tone16(480, hz, phase), 2);
            next += 10ms;
            std::this_thread::sleep_until(next);
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST(Playout, MixIsHeardOnTheOutputAndFollowsTheChosenDevice) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = platform::audio::pulse_audio_system();
  auto mixer = std::make_shared<mixer::Mixer>();
  auto choices = std::make_shared<AudioChoices>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  mixer->add_source(7, /*is_voice=*/false);
  Feeder feeder(*mixer, 7, 800);
  std::jthread playout([&] { playout_thread(*stop, *mixer, *system, *choices); });

  // The source primes (100 ms) and plays: recorded until it is heard (a loaded machine
  // starts the stream late), at most 30 s.
  auto heard_on = [&](const char* monitor) {
    double level = 0;
    const bool heard = testkit::eventually(
        [&] { return (level = tone_level(record(*system, monitor, 600ms), 48'000, 800, 2)) > 0.3; }, 30s);
    return heard ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "level " << level;
  };
  EXPECT_TRUE(heard_on("out.monitor"));

  // Another output device: playout opens again there, and leaves the first.
  choices->set_output_device("mic");
  EXPECT_TRUE(heard_on("mic.monitor"));
  auto left = record(*system, "out.monitor", 300ms);
  EXPECT_LT(tone_level(left, 48'000, 800, 2), 0.01);
  *stop = true;
}

// Without any output device playout keeps retrying every 500 ms; it never gives up.
TEST(Playout, WithoutOutputDeviceRetriesEvery500Ms) {
  PulseServer server({.sinks = {}, .microphone = false, .keep_running = false});
  ASSERT_TRUE(server.ok());
  auto system = platform::audio::pulse_audio_system();
  mixer::Mixer mixer;
  AudioChoices choices;
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> pauses;
  ThreadHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (pauses.size() == 3) stop = true;
  };
  playout_thread(stop, mixer, *system, choices, hooks);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 500ms));
}

// A recording module: what reaches the reverse stream.
class ReverseRecorder final : public mixer::AudioProcessor {
 public:
  explicit ReverseRecorder(std::vector<int16_t>& out) : out_(out) {}
  bool set_stream_delay_ms(int32_t) override { return true; }
  bool process_stream(std::span<int16_t>, int32_t, int32_t) override { return true; }
  bool process_reverse_stream(std::span<int16_t> samples, int32_t, int32_t) override {
    out_.insert(out_.end(), samples.begin(), samples.end());
    return true;
  }

 private:
  std::vector<int16_t>& out_;
};

// The echo reference hears another program's sound, and not this program's own playing.
TEST(EchoReference, CapturesOtherProgramsButNotOurOwnSound) {
  PulseServer server;
  ASSERT_TRUE(server.ok());
  auto system = platform::audio::pulse_audio_system();
  mixer::Mixer mixer;
  std::vector<int16_t> reverse;
  mixer.processing().replace(std::make_unique<ReverseRecorder>(reverse));
  auto other = server.play_tone("out", 600, 48'000, /*outside=*/true);

  testkit::OwnTone own(*system, 1000);  // our own sound
  ASSERT_TRUE(own.ok());
  std::atomic<bool> stop{false};
  std::jthread echo([&] { echo_reference_thread(stop, mixer, *system); });
  // Drain the queue through the reverse stream as a silent 20 ms render would: it keeps
  // only two such periods. For at least 1.5 s, and on until the last half second holds the
  // other program's tone: the sound server, the player and the echo thread each start at
  // their own pace on a loaded machine (a fresh sink renders its first block of up to 2 s).
  std::vector<int16_t> pending;
  const std::vector<float> silent_period(2 * 960, 0.0f);
  auto recent = [&] { return std::span<const int16_t>(reverse).last(std::min<std::size_t>(reverse.size(), 48'000)); };
  // The other program's tone is clearly there (a reference that misses it holds silence);
  // on a loaded machine the drain falls behind now and then, and the gaps it leaves lower
  // the measured level a little.
  auto other_heard = [&] { return reverse.size() >= 48'000 && tone_level(recent(), 48'000, 600, 2) > 0.15; };
  const auto start = std::chrono::steady_clock::now();
  int periods = 0;
  for (auto next = start;; next += 20ms) {
    // Looked at every 200 ms.
    if (next >= start + 1500ms && periods % 10 == 0 && (next >= start + 30s || other_heard())) break;
    std::this_thread::sleep_until(next);
    mixer.feed_reference(silent_period, pending);
    ++periods;
  }
  stop = true;
  echo.join();
  ASSERT_GE(reverse.size(), 48'000u);
  EXPECT_GT(tone_level(recent(), 48'000, 600, 2), 0.15)
      << "the other program's tone was not heard in " << periods * 20 << " ms";
  EXPECT_LT(tone_level(recent(), 48'000, 1000, 2), 0.01);
}

}  // namespace
}  // namespace vokari::wasapi
