// One 10 ms frame (480 stereo frames at 48,000 Hz) through the mixer and through the
// noise reducer. Each case has a baseline over the same buffers in the same run: plain
// copies for the mixer, the two transforms alone for the reducer.
//
// Goals on the CI machine: the mixer with 16 sources under 50 us per frame, the noise
// reducer under 100 us per frame.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "src/mixer/mixer.h"
#include "src/ruido/noise.h"

using namespace vokari;

namespace {

constexpr std::size_t kFrames = 480;
constexpr std::size_t kSamples = 2 * kFrames;

// Ten milliseconds of a voice-like tone per source: different pitch and phase each.
std::vector<std::vector<std::int16_t>> source_frames(std::size_t sources) {
  std::vector<std::vector<std::int16_t>> out(sources, std::vector<std::int16_t>(kSamples));
  for (std::size_t s = 0; s < sources; ++s) {
    const double hz = 180.0 + 37.0 * static_cast<double>(s);
    for (std::size_t i = 0; i < kFrames; ++i) {
      const double v =
          6000.0 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0 + static_cast<double>(s));
      out[s][2 * i] = out[s][2 * i + 1] = static_cast<std::int16_t>(v);
    }
  }
  return out;
}

// Pushes every source's 10 ms and mixes 10 ms, as the receive threads and the playout
// thread do between them.
void BM_Mixer(benchmark::State& state) {
  const auto sources = static_cast<std::size_t>(state.range(0));
  const auto input = source_frames(sources);
  mixer::Mixer m;
  m.set_voice_gain(1995);
  for (std::size_t s = 0; s < sources; ++s) {
    m.add_source(s + 1, true);
    for (int i = 0; i < 4; ++i) m.push_samples(s + 1, input[s], 2);  // primed at 40 ms
  }
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    for (std::size_t s = 0; s < sources; ++s) m.push_samples(s + 1, input[s], 2);
    m.mix(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["underruns"] = static_cast<double>(m.source_stats(1).underruns);
}
BENCHMARK(BM_Mixer)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond)->Apply(vokari::bench::default_time);

// The same bytes moved with memcpy: each source's frame in, one output frame out.
void BM_MixerBaselineCopy(benchmark::State& state) {
  const auto sources = static_cast<std::size_t>(state.range(0));
  const auto input = source_frames(sources);
  std::vector<std::vector<std::int16_t>> staged(sources, std::vector<std::int16_t>(kSamples));
  std::vector<float> bus(kSamples, 0.25f);
  std::vector<float> out(kSamples);
  for (auto _ : state) {
    for (std::size_t s = 0; s < sources; ++s)
      std::memcpy(staged[s].data(), input[s].data(), kSamples * sizeof(std::int16_t));
    std::memcpy(out.data(), bus.data(), kSamples * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(staged.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MixerBaselineCopy)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(vokari::bench::default_time);

std::vector<std::int16_t> noisy_voice(std::size_t count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 48'000.0;
    out[i] = static_cast<std::int16_t>(800.0 * u(rng) + 5000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
  }
  return out;
}

std::string flat_profile() {
  std::string text;
  for (std::size_t k = 0; k < ruido::kBins; ++k) text += k ? " 0.02" : "0.02";
  return text;
}

// One 480-sample microphone frame with reduction on and a profile loaded.
void BM_NoiseReducer(benchmark::State& state) {
  const bool reduce = state.range(0) != 0;
  ruido::NoiseProcessor p;
  ruido::noise_profile_parse(p, flat_profile());
  const auto signal = noisy_voice(48'000);
  std::vector<std::int16_t> frame(kFrames);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(frame.data(), signal.data() + at, kFrames * sizeof(std::int16_t));
    at = (at + kFrames) % signal.size();
    p.process(frame, reduce);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_NoiseReducer)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Apply(vokari::bench::default_time);

// The transforms alone on the same window: one forward and one inverse 1024-point
// transform, which is what one analysis frame needs (15 of 16 frames of 480 samples
// contain one).
void BM_NoiseBaselineFftOnly(benchmark::State& state) {
  const auto signal = noisy_voice(48'000);
  std::array<float, ruido::kFftSize> re{}, im{};
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < ruido::kFftSize; ++n) {
      re[n] = static_cast<float>(signal[(at + n) % signal.size()]) / 32'768.0f;
      im[n] = 0.0f;
    }
    at = (at + kFrames) % signal.size();
    ruido::fft_1024(re, im, false);
    ruido::fft_1024(re, im, true);
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_NoiseBaselineFftOnly)->Unit(benchmark::kMicrosecond)->Apply(vokari::bench::default_time);

}  // namespace
