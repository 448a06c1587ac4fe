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
// Every end runs once more on network and worker threads of its own (`own:1`), as two
// people in two processes do; with `own:0` all ends in the process share one factory's.
// `BM_RelayToBare` is the figure to hold the relay to: the two taken in turns in one run.
//
//   bench_data_relay [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bench/smoke.h"
#include "bench/rtc/relay_throughput.h"

namespace vokari::rtc_engine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessagesPerIteration = 512;  // 7 MiB

// The bare channel's rate by its number of receive-only sections and its threads.
std::map<std::pair<int, bool>, double> g_bare_bytes_per_second;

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
  const bool own_threads = state.range(1) != 0;
  bench::BareChannel channel(sections, own_threads);
  if (!channel.error().empty()) {
    state.SkipWithError(channel.error().c_str());
    return;
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!channel.send(kMessagesPerIteration)) state.SkipWithError("not all sent or received");
  }
  const double rate = report(state, start);
  g_bare_bytes_per_second[{sections, own_threads}] = rate;
  if (sections > 0 && g_bare_bytes_per_second.contains({0, own_threads}))
    state.counters["ratio"] = rate / g_bare_bytes_per_second[{0, own_threads}];
}
BENCHMARK(BM_BareChannel)
    ->ArgNames({"sections", "own"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({6, 0})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::default_time);

void BM_ThroughMediaServer(benchmark::State& state) {
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  const bool single_pc = state.range(1) == 1;
  const bool own_threads = state.range(2) != 0;
  try {
    bench::EnginesThroughServer engines(server, state.range(0) != 0, single_pc, own_threads);
    if (!engines.error().empty()) {
      state.SkipWithError(engines.error().c_str());
      return;
    }
    const auto start = Clock::now();
    for (auto _ : state) {
      if (!engines.send(kMessagesPerIteration)) state.SkipWithError("not all published or received");
    }
    const double rate = report(state, start);
    if (g_bare_bytes_per_second.contains({0, own_threads}))
      state.counters["ratio"] = rate / g_bare_bytes_per_second[{0, own_threads}];
    // The sections the sender's connection carries: 3 + 3 on one connection, none on the
    // publisher of two.
    if (single_pc && g_bare_bytes_per_second.contains({6, own_threads}))
      state.counters["to_sections"] = rate / g_bare_bytes_per_second[{6, own_threads}];
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_ThroughMediaServer)
    ->ArgNames({"relayed", "pcs", "own"})
    ->Args({1, 2, 0})
    ->Args({1, 1, 0})
    ->Args({0, 2, 0})
    ->Args({0, 1, 0})
    ->Args({1, 2, 1})
    ->Args({0, 2, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::default_time);

// The figure to hold the relay to: the bare channel and the relay (two peer connections
// each, as the media room runs) set up side by side, then timed in turns, 512 chunks each,
// so that a change of the machine's load weighs on both alike. Counters are medians over
// the iterations; `ratio` is the median of each turn's relay / bare. With `own:1` every end
// has its own network and worker threads (as two people in two processes have), with
// `own:0` all four ends share the process's.
void BM_RelayToBare(benchmark::State& state) {
  const bool own_threads = state.range(0) != 0;
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  try {
    bench::BareChannel bare(0, own_threads);
    bench::EnginesThroughServer relay(server, true, false, own_threads);
    if (!bare.error().empty() || !relay.error().empty()) {
      state.SkipWithError(bare.error().empty() ? relay.error().c_str() : bare.error().c_str());
      return;
    }
    auto seconds_of = [](auto& path, int n) {
      const auto from = Clock::now();
      if (!path.send(n)) throw std::runtime_error("not all chunks went through");
      return std::chrono::duration<double>(Clock::now() - from).count();
    };
    // Warm-up: the publisher's transport connects on its first packet.
    (void)seconds_of(bare, 32);
    (void)seconds_of(relay, 32);
    std::vector<double> bare_rates, relay_rates, ratios;
    for (auto _ : state) {
      const double b = bench::relay_rate(kMessagesPerIteration, seconds_of(bare, kMessagesPerIteration));
      const double r = bench::relay_rate(kMessagesPerIteration, seconds_of(relay, kMessagesPerIteration));
      state.SetIterationTime(kMessagesPerIteration * bench::kRelayChunk / b +
                             kMessagesPerIteration * bench::kRelayChunk / r);
      bare_rates.push_back(b * 8 / 1e6);
      relay_rates.push_back(r * 8 / 1e6);
      ratios.push_back(r / b);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["bare_Mbit/s"] = median(bare_rates);
    state.counters["relay_Mbit/s"] = median(relay_rates);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_RelayToBare)
    ->ArgName("own")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(vokari::bench::iterations(7))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::rtc_engine
