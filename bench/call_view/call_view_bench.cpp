// One chat line added and a view published, as a received line costs the engine, with
// `range(0)` lines in the record and the previous view still held (as the window holds
// one). The history stays at that length: each round also lets the oldest line go, as a
// full chat does. The view shares the lines, so the cost must not grow with the history.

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
    {
      auto st = shared.lock();
      st->chat.push_back({.author = "Beto", .text = std::string(200, 'b')});
      if (st->chat.size() > static_cast<std::size_t>(state.range(0))) st->chat.pop_front();
    }
    held = shared.view();
    benchmark::DoNotOptimize(held.get());
  }
  state.counters["lines"] = static_cast<double>(held->call.chat.size());
}
BENCHMARK(BM_PublishChatLine)
    ->ArgName("history")
    ->Arg(20)
    ->Arg(500)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(vokari::bench::min_time<0.5>);

// One of the oldest lines marked (as a line not sent is marked, in the middle of the
// history) and a view published, the previous view held.
void BM_PublishChatMark(benchmark::State& state) {
  SharedCall shared(SharedCallState::initial(PersonKey{}));
  {
    auto st = shared.lock();
    for (std::int64_t i = 0; i < state.range(0); ++i)
      st->chat.push_back({.author = "Ana", .text = std::string(200, 'a'), .mine = true});
  }
  std::shared_ptr<const CallView> held = shared.view();
  std::size_t at = 0;
  for (auto _ : state) {
    {
      auto st = shared.lock();
      at = (at + 7) % st->chat.size();
      auto& line = st->chat.mutable_at(at);
      line.delivery = line.delivery == ChatDelivery::Sent ? ChatDelivery::NotSent : ChatDelivery::Sent;
    }
    held = shared.view();
    benchmark::DoNotOptimize(held.get());
  }
}
BENCHMARK(BM_PublishChatMark)
    ->ArgName("history")
    ->Arg(20)
    ->Arg(500)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond)
    ->Apply(vokari::bench::min_time<0.5>);

}  // namespace
}  // namespace vokari::engine
