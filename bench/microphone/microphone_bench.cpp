// Goal: the whole microphone path at most 300 µs per 10 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "bench/smoke.h"
#include "media/audio/audio_processing.h"
#include "src/wasapi/media_glue.h"
#include "src/wasapi/microphone.h"

namespace vokari::wasapi {
namespace {

// Times the microphone path per 10 ms of 48 kHz audio, and the processing module by itself as a
// figure to set beside it. Both benchmarks take synthetic interleaved stereo floats from one
// generator, made before the timed loop so that the sine calls are not measured. The path gets
// 441-frame packets and a sink that accepts and discards its output; the module gets 480-frame
// blocks mixed down to mono.
class NullSource final : public DirectAudioSource {
 public:
  uint32_t sample_rate() const override { return 48'000; }
  uint32_t num_channels() const override { return 1; }
  bool deliver(std::span<const int16_t> samples) override {
    benchmark::DoNotOptimize(samples.data());
    return true;
  }
};

// Speech-like input: two tones and a little noise, as device packets of 441 frames.
std::vector<float> device_packet(std::size_t frames, std::size_t& phase) {
  std::vector<float> out;
  // The seed restarts on each call, so all packets carry the same noise and only the tones run on,
  // through `phase`.
  uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i, ++phase) {
    noise = noise * 1664525u + 1013904223u;
    const double t = phase / 48'000.0;
    // The shifted noise has 24 bits, so its term stays within ±0.005 and the sum below 0.405,
    // clear of clipping.
    const auto v =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                           0.1 * std::sin(2 * std::numbers::pi * 1800 * t) + 0.01 * ((noise >> 8) / 16777216.0 - 0.5));
    out.push_back(v);
    out.push_back(v);
  }
  return out;
}

// Per 10 ms of audio: 480 frames in, whatever the packet size.
void BM_MicrophonePath(benchmark::State& state) {
  MicContext context;
  context.flags = std::make_shared<MicFlags>();
  context.flags->echo_cancel = true;
  context.flags->leveling = true;
  context.flags->noise_reduction = true;
  context.mixer = std::make_shared<mixer::Mixer>();
  context.stop = std::make_shared<std::atomic<bool>>(false);
  context.noise = std::make_shared<NoiseHolder>();
  context.mic_level = std::make_shared<std::atomic<uint32_t>>(0);
  context.voice = std::make_shared<NullSource>();
  context.make_processor = media_processor_factory();
  MicPath path(context);
  path.start();
  std::size_t phase = 0;
  std::vector<std::vector<float>> packets;
  for (int i = 0; i < 480; ++i) packets.push_back(device_packet(441, phase));
  // 480 packets of 441 frames are 441 frames of 480: iterate per 480 frames.
  std::size_t next = 0, carried = 0;
  // `carried` is 0 to 440 between iterations: the first feeds two packets (882 - 480 = 402 left),
  // the second one (843 - 480 = 363).
  for (auto _ : state) {
    // Feed device packets until one more whole frame has gone out.
    while (carried < 480) {
      path.process_samples(packets[next]);
      next = (next + 1) % packets.size();
      carried += 441;
    }
    carried -= 480;
  }
  // One item is one 10 ms frame, so 100 items per second is real time.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MicrophonePath)->Unit(benchmark::kMicrosecond)->Apply(vokari::bench::default_time);

void BM_ProcessingModuleAlone(benchmark::State& state) {
  media::AudioProcessingModule module(true, true, true, false);
  std::size_t phase = 0;
  const auto packet = device_packet(480, phase);
  std::vector<int16_t> frame(480);
  for (auto _ : state) {
    // The downmix is inside the timed loop and counts towards the result.
    for (std::size_t i = 0; i < 480; ++i) frame[i] = downmix_sample(packet[2 * i], packet[2 * i + 1]);
    (void)module.set_stream_delay_ms(kMicStreamDelayMs);
    benchmark::DoNotOptimize(module.process_stream(frame, 48'000, 1));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessingModuleAlone)->Unit(benchmark::kMicrosecond)->Apply(vokari::bench::default_time);

}  // namespace
}  // namespace vokari::wasapi

BENCHMARK_MAIN();
