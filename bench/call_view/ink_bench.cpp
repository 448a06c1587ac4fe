// A batch of three points added to the stroke being drawn over a screen that holds
// `range(0)` strokes, as a received batch costs the engine: finding the stroke must not
// grow with the strokes kept (at most 300 a screen). The stroke being drawn is the newest
// one, the last a walk of the list from its start would reach; a full stroke starts over.
// No view is held, so the batch's points go into the stroke in place (a held view would
// copy the stroke).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/smoke.h"
#include "src/engine/room_control.h"

namespace vokari::engine {
namespace {

void BM_StrokeBatch(benchmark::State& state) {
  SharedCallState record = SharedCallState::initial(PersonKey{});
  PersonKey owner{}, drawer{};
  owner[0] = 1;
  drawer[0] = 2;
  const auto strokes = static_cast<std::uint32_t>(state.range(0));
  const std::vector<std::uint32_t> batch{1u | 2u << 16, 3u | 4u << 16, 5u | 6u << 16};
  for (std::uint32_t n = 0; n < strokes; ++n) add_annotation(record, owner, drawer, n, 0, batch);
  InkStrokes& kept = record.annotations[owner];
  for (auto _ : state) {
    // A full stroke starts over, so that the screen keeps its count of strokes.
    if (kept.back().points.size() + batch.size() > 4000) kept.mutable_at(kept.size() - 1).points.resize(3);
    add_annotation(record, owner, drawer, strokes - 1, 0, batch);
  }
  state.counters["strokes"] = static_cast<double>(record.annotations[owner].size());
}
BENCHMARK(BM_StrokeBatch)
    ->ArgName("strokes")
    ->Arg(10)
    ->Arg(300)
    ->Unit(benchmark::kNanosecond)
    ->Apply(vokari::bench::min_time<0.5>);

}  // namespace
}  // namespace vokari::engine
