#include "media/audio/audio_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace vokari::media {
namespace {

TEST(AudioProcessing, ProcessesWholeTenMillisecondChunks) {
  AudioProcessingModule apm(true, true, true, false);
  std::vector<int16_t> mono(480, 100), two(960, 100), stereo(960, 100), cd(441, 100);
  EXPECT_TRUE(apm.set_stream_delay_ms(50).has_value());
  EXPECT_TRUE(apm.process_stream(mono, 48000, 1).has_value());
  EXPECT_TRUE(apm.process_stream(two, 48000, 1).has_value());
  EXPECT_TRUE(apm.process_reverse_stream(stereo, 48000, 2).has_value());
  AudioProcessingModule other(false, false, true, true);
  EXPECT_TRUE(other.process_stream(cd, 44100, 1).has_value());
}

// The module is often the first of the library's objects a process makes (the window's
// microphone page): the library's own set-up lines must not reach the terminal.
TEST(AudioProcessing, MakingTheModuleFirstPrintsNothingOnTheTerminal) {
  ::testing::internal::CaptureStderr();
  { AudioProcessingModule apm(true, true, true, true); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AudioProcessingDeathTest, PartialChunksStop) {
  AudioProcessingModule apm(false, false, false, false);
  std::vector<int16_t> short_frame(479), none;
  EXPECT_DEATH(apm.process_stream(short_frame, 48000, 1), "slice must have a multiple of 10ms worth of samples");
  EXPECT_DEATH(apm.process_reverse_stream(none, 48000, 1), "slice must have a multiple of 10ms worth of samples");
}

double energy(const std::vector<int16_t>& v) {
  double e = 0;
  for (int16_t s : v) e += double(s) * s;
  return e;
}

TEST(AudioProcessing, EchoCancellationRemovesADelayedCopyOfThePlayedSignal) {
  AudioProcessingModule apm(true, false, true, false);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 3000.0), floor(0.0, 10.0);
  constexpr int kDelayFrames = 5;  // 50 ms between playing and capturing
  std::deque<std::vector<int16_t>> in_flight;
  double in_energy = 0, out_energy = 0, lowpass = 0;
  constexpr int kFrames = 1500;  // 15 s
  for (int f = 0; f < kFrames; ++f) {
    std::vector<int16_t> played(480);
    // Speech-like: noise low-passed to the voice band, in syllables, with pauses. (A
    // steady signal without pauses is treated by the canceller as stationary noise and
    // only reduced by about 13 dB.)
    for (int i = 0; i < 480; ++i) {
      const double t = (f * 480 + i) / 48000.0;
      const bool talking = std::sin(2 * M_PI * 0.7 * t) > 0;
      const double envelope = talking ? std::abs(std::sin(2 * M_PI * 3 * t)) : 0.0;
      lowpass = 0.8 * lowpass + 0.2 * noise(rng);
      played[i] = static_cast<int16_t>(std::clamp(lowpass * 2 * envelope, -32000.0, 32000.0));
    }
    in_flight.push_back(played);
    ASSERT_TRUE(apm.process_reverse_stream(played, 48000, 1).has_value());

    std::vector<int16_t> captured(480, 0);
    if (in_flight.size() > kDelayFrames) {
      const auto& echo = in_flight.front();
      for (int i = 0; i < 480; ++i) captured[i] = static_cast<int16_t>(echo[i] / 2);
      in_flight.pop_front();
    }
    const double before = energy(captured);
    // A quiet room: a noise floor 50 dB below the echo, so that the canceller's noise
    // estimate (and its comfort noise) follows the room, not the echo.
    for (auto& s : captured) s = static_cast<int16_t>(s + floor(rng));
    apm.set_stream_delay_ms(kDelayFrames * 10);
    ASSERT_TRUE(apm.process_stream(captured, 48000, 1).has_value());
    if (f >= kFrames - 300) {  // the last 3 s, after convergence
      in_energy += before;
      out_energy += energy(captured);
    }
  }
  const double reduction_db = 10 * std::log10(in_energy / std::max(out_energy, 1.0));
  RecordProperty("echo_reduction_db", std::to_string(reduction_db));
  EXPECT_GE(reduction_db, 20.0);
}

}  // namespace
}  // namespace vokari::media
