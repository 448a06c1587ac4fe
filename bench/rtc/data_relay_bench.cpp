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

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/rtc/arrivals.h"
#include "media/factory/runtime.h"
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/engine.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 14'336;
constexpr int kMessagesPerIteration = 512;  // 7 MiB

// The bare channel's rate by its number of receive-only sections.
std::map<int, double> g_bare_bytes_per_second;

// Sets the counters; returns the bytes per second since `start`.
double report(benchmark::State& state, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * kMessagesPerIteration * kChunk;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Mbit/s"] = bytes / seconds * 8 / 1e6;
  return bytes / seconds;
}

void BM_BareChannel(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0));
  auto runtime = media::media_runtime_instance();
  media::testkit::LoopbackPair pair(runtime->factory());
  media::DataChannelInit init;
  init.negotiated = true;
  init.id = 100;
  auto sent = pair.a.create_data_channel("_reliable", init);
  auto seen = pair.b.create_data_channel("_reliable", init);
  media::RtpTransceiverInit receive_only;
  receive_only.direction = media::RtpTransceiverDirection::RecvOnly;
  for (int i = 0; i < sections; ++i) {
    const auto type = i < (sections + 1) / 2 ? media::MediaType::Audio : media::MediaType::Video;
    if (!media::peer_connection_add_transceiver_for_media(pair.a, type, receive_only)) {
      state.SkipWithError("no receive-only section");
      return;
    }
  }
  if (!sent || !seen || !pair.negotiate() || !pair.wait_connected()) {
    state.SkipWithError("the loopback pair did not connect");
    return;
  }
  auto arrivals = std::make_shared<bench::Arrivals>();
  seen->set_on_message([arrivals](const media::DataBuffer&) { arrivals->add(); });
  for (const auto end = Clock::now() + 30s; sent->state() != media::DataChannelState::Open && Clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  const Bytes chunk(kChunk, 7);
  std::uint64_t expected = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      while (sent->buffered_amount() > kDefaultBufferedThreshold) std::this_thread::sleep_for(50us);
      if (!sent->send(chunk, true)) state.SkipWithError("send failed");
    }
    expected += kMessagesPerIteration;
    if (!arrivals->wait_for(expected)) state.SkipWithError("not all received");
  }
  const double rate = report(state, start);
  g_bare_bytes_per_second[sections] = rate;
  if (sections > 0 && g_bare_bytes_per_second.contains(0)) state.counters["ratio"] = rate / g_bare_bytes_per_second[0];
  seen->set_on_message(nullptr);
}
BENCHMARK(BM_BareChannel)->ArgName("sections")->Arg(0)->Arg(1)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);

template <class T>
T block(asio::thread_pool& pool, asio::awaitable<T> a) {
  auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
  if (f.wait_for(120s) != std::future_status::ready) throw std::runtime_error("no result within 120 s");
  if constexpr (!std::is_void_v<T>) return f.get();
}

// Reads one engine's events on a thread of its own, counting the data packets.
class Reader {
 public:
  explicit Reader(rt::QueueReceiver<EngineEvent> events) : events_(std::move(events)), thread_([this] { loop(); }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  bench::Arrivals arrivals;

 private:
  void loop() {
    while (!stop_) {
      auto item = events_.try_take();
      if (!item) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      if (!*item) break;
      std::visit(
          [this](auto& v) {
            if constexpr (requires { v.tx; }) v.tx.send({});
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, event::Data>) arrivals.add();
          },
          **item);
    }
  }
  rt::QueueReceiver<EngineEvent> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_ThroughMediaServer(benchmark::State& state) {
  testkit::MediaServerProcess server;
  if (!server.ok()) {
    state.SkipWithError("the test media server did not start");
    return;
  }
  const bool relayed = state.range(0) != 0;
  const bool single_pc = state.range(1) == 1;
  asio::thread_pool pool(4);
  const std::string room = "sala-" + testkit::random_hex(8);
  auto connect = [&](const std::string& who) {
    EngineOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    options.single_pc_mode = single_pc;
    options.signal_options.single_pc = single_pc;
    SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    return block(pool, engine_connect(server.url(), server.mint(room, who), options, nullptr, std::move(env)));
  };
  const std::string sender_identity = testkit::random_hex(64);
  auto sender = connect(sender_identity);
  auto receiver = connect(testkit::random_hex(64));
  if (!sender || !receiver) {
    state.SkipWithError("an engine did not connect");
    return;
  }
  auto sender_events = std::make_unique<Reader>(std::move(sender->events));
  auto reader = std::make_unique<Reader>(std::move(receiver->events));

  pb::DataPacket packet;
  packet.mutable_user()->set_payload(std::string(kChunk, 7));
  packet.mutable_user()->set_topic("files");
  auto engine = sender->engine;
  auto publish_all = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      auto r = co_await engine_publish_data(*engine, packet, DataPacketKind::Reliable, false);
      if (!r) co_return false;
    }
    co_return true;
  };
  // With no receiver in the room the server relays nothing: the leg from the sender to
  // the server alone, done once the server has received the last number.
  if (!relayed) block(pool, engine_close(receiver->engine, DisconnectReason::ClientInitiated));
  auto arrived = [&](std::uint64_t n) {
    if (relayed) return reader->arrivals.wait_for(n);
    for (const auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
      const auto state_now = server.get("/state");
      for (const auto& r : state_now["rooms"])
        for (const auto& p : r["participants"])
          if (p["identity"] == sender_identity && p.value("last_seq", 0u) >= n) return true;
    }
    return false;
  };
  std::uint64_t expected = relayed ? reader->arrivals.now() : 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!block(pool, publish_all())) state.SkipWithError("publish failed");
    expected += kMessagesPerIteration;
    if (!arrived(expected)) state.SkipWithError("not all received");
  }
  const double rate = report(state, start);
  if (g_bare_bytes_per_second.contains(0)) state.counters["ratio"] = rate / g_bare_bytes_per_second[0];
  // The sections the sender's connection carries: 3 + 3 on one connection, none on the
  // publisher of two.
  if (single_pc && g_bare_bytes_per_second.contains(6))
    state.counters["to_sections"] = rate / g_bare_bytes_per_second[6];

  sender_events.reset();
  reader.reset();
  for (auto* c : {&*sender, &*receiver}) {
    block(pool, engine_close(c->engine, DisconnectReason::ClientInitiated));
    for (auto& h : c->engine->take_tasks()) (void)block(pool, h.join());
  }
  engine.reset();
  sender->engine.reset();
  receiver->engine.reset();
  pool.stop();
  pool.join();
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
