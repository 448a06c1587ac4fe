#include <benchmark/benchmark.h>

#include <vector>

#include "bench/smoke.h"
#include "media/video/colour.h"
#include "media/video/video_frame.h"

namespace {

using namespace vokari::media;

// I420 to R, G, B, A bytes: what the window does with every received frame.
void BM_I420ToAbgr(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  I420Buffer b = I420Buffer::create(w, h, w, (w + 1) / 2, (w + 1) / 2);
  std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    b.to_argb(VideoFormatType::ABGR, out, w * 4, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_I420ToAbgr)->Args({1280, 720})->Args({1920, 1080})->Apply(vokari::bench::default_time);

// Captured B, G, R, A pixels to a new I420 buffer: screen sharing's software path.
void BM_PackedToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<uint8_t> src(static_cast<std::size_t>(w) * h * 4, 90);
  for (auto _ : state) {
    I420Buffer b = I420Buffer::create(w, h, w, (w + 1) / 2, (w + 1) / 2);
    I420Planes p = b.planes();
    I420Strides s = b.strides();
    packed_to_i420(src, w * 4, p.y, s.y, p.u, s.u, p.v, s.v, w, h);
    benchmark::DoNotOptimize(p.y.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackedToI420)->Args({1920, 1080})->Apply(vokari::bench::default_time);

}  // namespace

BENCHMARK_MAIN();
