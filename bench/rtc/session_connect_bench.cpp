// Time from session connect to both transports connected, against the Go test media
// server over TLS on loopback, as p50 and p95 over repeated joins; beside it the binding's
// bare two-peer connect on loopback (offer, answer, candidates, ICE and DTLS with one data
// channel), and the ratio of the two medians.
//
//   bench_session_connect [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <vector>

#include "bench/smoke.h"
#include "bench/rtc/block.h"
#include "rtc_engine/session.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using bench::block;
using Clock = std::chrono::steady_clock;

constexpr int kJoins = 30;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Median of the bare connect, for the ratio (the bare benchmark runs first).
double bare_p50_ms = 0;

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_BareLoopbackConnect(benchmark::State& state) {
  auto runtime = media::media_runtime_instance();
  std::vector<double> ms;
  for (auto _ : state) {
    media::testkit::LoopbackPair pair(runtime->factory());
    auto channel = pair.a.create_data_channel("_reliable", {});
    const auto start = Clock::now();
    if (!channel || !pair.negotiate() || !pair.wait_connected()) {
      state.SkipWithError("the loopback pair did not connect");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);
    channel->close();
  }
  report(state, ms);
  bare_p50_ms = percentile(ms, 0.5);
}

void BM_SessionConnectToConnected(benchmark::State& state) {
  const bool single_pc = state.range(0) != 0;
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  asio::thread_pool pool(4);
  std::vector<double> ms;
  for (auto _ : state) {
    EngineOptions options;
    options.single_pc_mode = single_pc;
    options.signal_options.single_pc = single_pc;
    options.rtc_configuration = media::testkit::host_only_config();
    SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    // Minted outside the timing; each join gets a room of its own.
    const std::string token = server.mint("sala-" + testkit::random_hex(8), testkit::random_hex(64));

    const auto start = Clock::now();
    auto connected = block(pool, session_connect(server.url(), token, options, nullptr, std::move(env)));
    if (!connected) {
      state.SkipWithError(connected.error().to_string().c_str());
      break;
    }
    auto shared = connected->session->shared();
    auto ready = block(pool, wait_pc_connection(shared, 0s, std::nullopt));
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!ready) {
      state.SkipWithError(ready.error().to_string().c_str());
      break;
    }
    state.SetIterationTime(took.count());
    ms.push_back(took.count() * 1000);

    shared->closed.store(true);
    if (auto tasks = connected->session->take_tasks()) {
      tasks->close_sender.send(true);
      for (auto& h : tasks->handles) (void)block(pool, h.join());
    }
    block(pool, shared->signal_client->close());
    shared->publisher->close();
    if (shared->subscriber) shared->subscriber->close();
  }
  pool.stop();
  pool.join();
  report(state, ms);
  if (bare_p50_ms > 0) state.counters["ratio_p50"] = percentile(ms, 0.5) / bare_p50_ms;
}

BENCHMARK(BM_BareLoopbackConnect)
    ->UseManualTime()
    ->Iterations(vokari::bench::iterations(kJoins))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionConnectToConnected)
    ->ArgName("single_pc")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(vokari::bench::iterations(kJoins))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::rtc_engine
