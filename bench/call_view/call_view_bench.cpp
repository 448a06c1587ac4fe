// One chat line added and a view published, as a received line costs the engine, with
// `range(0)` lines already in the record and the previous view still held (as the window
// holds one): the view shares the lines' chunks, so the cost must not grow with the history.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/smoke.h"
#include "src/engine/call_state.h"

namespace vokari::engine {
namespace {

void BM_PublishChatLine(benchmark::State& state) {
  SharedCall shared(SharedCallState::initial(PersonKey{}));
  {
    auto st = shared.lock();
    for (std::int64_t i = 0; i < state.range(0); ++i)
      st->chat.push_back({.author = "Ana", .text = std::string(200, 'a'), .mine = i % 3 == 0});
  }
  std::shared_ptr<const CallView> held = shared.view();
  for (auto _ : state) {
    shared.lock()->chat.push_back({.author = "Beto", .text = std::string(200, 'b')});
    held = shared.view();
    benchmark::DoNotOptimize(held.get());
  }
  state.counters["lines"] = static_cast<double>(held->call.chat.size());
}
BENCHMARK(BM_PublishChatLine)
    ->ArgName("history")
    ->Arg(0)
    ->Arg(500)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(vokari::bench::min_time(0.5));

}  // namespace
}  // namespace vokari::engine
