// Time from a lost connection to the room being told the engine is back, against the Go
// test media server over TLS on loopback: a dropped signalling socket until Resumed, a
// server leave asking for a full reconnection until Restarted, and a cut ICE path (the
// server reached through UDP relays that it cuts) until Resumed. The first resume's figure
// is bounded below by its wait for transports that never left Connected (3 s of
// settling); the cut path's by the media library's time to call a silent path failed.
//
//   bench_engine_reconnect [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include "bench/smoke.h"
#include "bench/rtc/block.h"
#include "rtc_engine/engine.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using bench::block;
using Clock = std::chrono::steady_clock;

// Reads events, acknowledging every stage at once, until one of type E; false after 60 s.
template <class E>
bool until(rt::QueueReceiver<EngineEvent>& events) {
  for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
    auto item = events.try_take();
    if (!item) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (!*item) return false;
    EngineEvent e = std::move(**item);
    std::visit(
        [](auto& v) {
          if constexpr (requires { v.tx; }) v.tx.send({});
        },
        e);
    if (std::holds_alternative<E>(e)) return true;
  }
  return false;
}

// The control `command` makes the server cut the engine off; the time runs until E.
template <class E>
void run(benchmark::State& state, const char* command, nlohmann::json body, bool relayed = false) {
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  asio::thread_pool pool(4);
  EngineOptions options;
  options.rtc_configuration = media::testkit::host_only_config();
  SessionEnvironment env;
  env.signal.extra_ca_pem = {server.ca_pem()};
  const std::string identity = testkit::random_hex(64);
  if (relayed) server.post("/ice_relay", {{"identity", identity}, {"enabled", true}});
  auto c = block(pool, engine_connect(server.url(), server.mint("sala-" + testkit::random_hex(8), identity), options,
                                      nullptr, std::move(env)));
  if (!c) {
    state.SkipWithError(c.error().to_string().c_str());
    return;
  }
  body["identity"] = identity;
  for (auto _ : state) {
    const auto start = Clock::now();
    server.post(command, body);
    if (!until<E>(c->events)) {
      state.SkipWithError("the engine did not come back");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  c->events.reset();
  block(pool, engine_close(c->engine, DisconnectReason::ClientInitiated));
  for (auto& h : c->engine->take_tasks()) (void)block(pool, h.join());
  c->engine.reset();
  pool.stop();
  pool.join();
}

void BM_DroppedSignallingToResumed(benchmark::State& state) { run<event::Resumed>(state, "/drop", {}); }
void BM_LeaveReconnectToRestarted(benchmark::State& state) {
  run<event::Restarted>(state, "/leave", {{"reason", 6}, {"action", 2}, {"can_reconnect", true}});
}

void BM_IceCutToResumed(benchmark::State& state) { run<event::Resumed>(state, "/cut_ice", {}, true); }

BENCHMARK(BM_DroppedSignallingToResumed)
    ->UseManualTime()
    ->Iterations(vokari::bench::iterations(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeaveReconnectToRestarted)
    ->UseManualTime()
    ->Iterations(vokari::bench::iterations(10))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IceCutToResumed)->UseManualTime()->Iterations(vokari::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::rtc_engine
