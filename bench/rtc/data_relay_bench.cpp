// Reliable data of file-transfer chunks (14,336 bytes) from one engine to another through
// the Go test media server over loopback (publish, numbering, the send path's 2 MiB
// back-pressure, the server's relay, incoming packets, the engine's events), and in the
// same run the binding's bare reliable data channel between two peer connections on
// loopback with the same back-pressure. The relayed run prints its ratio to the bare one;
// a run without a receiver measures the leg from the sender to the server alone.
//
// The relayed run goes once on two peer connections (`pcs:2`), as the call engine's media
// room does, and once on one (`pcs:1`). On one connection the engine offers 3 audio +
// 3 video receive-only sections up front, bundled on the data channel's transport: the
// library then hands every packet sent on that transport to each section's channel, which
// passes it to the send-side bandwidth estimation on another thread; that costs the
// network thread (shared by all ends in one process) more than the data itself. The bare
// channel runs again with that many receive-only sections (`sections:1`, `sections:6`) to
// show it; `to_sections` is a relayed run's ratio to the bare run with its connection's
// sections.
//
//   bench_data_relay [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

#include "bench/rtc/relay_throughput.h"

namespace vokari::rtc_engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerIteration = 512;  // 7 MiB

// The bare channel's rate by its number of receive-only sections.
std::map<int, double> g_bare_bytes_per_second;

// Sets the counters; returns the bytes per second since `start`.
double report(benchmark::State& state, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double chunks = static_cast<double>(state.iterations()) * kMessagesPerIteration;
  const double rate = bench::relay_rate(chunks, seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(rate * seconds));
  state.counters["Mbit/s"] = rate * 8 / 1e6;
  return rate;
}

void BM_BareChannel(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0));
  bench::BareChannel channel(sections);
  if (!channel.error().empty()) {
    state.SkipWithError(channel.error().c_str());
    return;
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!channel.send(kMessagesPerIteration)) state.SkipWithError("not all sent or received");
  }
  const double rate = report(state, start);
  g_bare_bytes_per_second[sections] = rate;
  if (sections > 0 && g_bare_bytes_per_second.contains(0)) state.counters["ratio"] = rate / g_bare_bytes_per_second[0];
}
BENCHMARK(BM_BareChannel)->ArgName("sections")->Arg(0)->Arg(1)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThroughMediaServer(benchmark::State& state) {
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  const bool single_pc = state.range(1) == 1;
  try {
    bench::EnginesThroughServer engines(server, state.range(0) != 0, single_pc);
    if (!engines.error().empty()) {
      state.SkipWithError(engines.error().c_str());
      return;
    }
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!engines.send(kMessagesPerIteration)) state.SkipWithError("not all published or received");
    }
    const double rate = report(state, start);
    if (g_bare_bytes_per_second.contains(0)) state.counters["ratio"] = rate / g_bare_bytes_per_second[0];
    // The sections the sender's connection carries: 3 + 3 on one connection, none on the
    // publisher of two.
    if (single_pc && g_bare_bytes_per_second.contains(6))
      state.counters["to_sections"] = rate / g_bare_bytes_per_second[6];
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ThroughMediaServer)
    ->ArgNames({"relayed", "pcs"})
    ->Args({1, 2})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::rtc_engine
