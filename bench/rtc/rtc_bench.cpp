// Reliable data of file-transfer chunks (14,336 bytes) between two peer connections on
// loopback: through the session's send path (publish, numbering, queueing, back-pressure
// released by the channel's own buffered-amount reports), and in the same run straight
// on the bare channel with the same 2 MiB back-pressure. The send path prints its
// throughput ratio to the bare channel's.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "bench/smoke.h"
#include "bench/rtc/arrivals.h"
#include "rtc_engine/data_channels.h"
#include "tests/support/loopback.h"
#include "utils/async/spawn.h"

namespace {

using namespace vokari;
using namespace vokari::rtc_engine;
using namespace std::chrono_literals;
namespace asio = rt::asio;

// Payload size used on both sides of the comparison, so the two byte rates can be divided by one
// another.
constexpr std::size_t kChunk = 14'336;
constexpr int kMessagesPerIteration = 512;  // 7 MiB

// One connected pair plus one io thread. The thread starts in the constructor body, after every
// member is initialised, and the work guard keeps `run()` from returning while nothing is queued
// yet.
struct Bench {
  Bench() {
    runner = std::thread([this] { io.run(); });
    auto sent = create_data_channels(pair.a, true);
    auto seen = create_data_channels(pair.b, true);
    if (!sent || !seen) std::abort();
    local = *sent;
    remote = *seen;
    // The handler holds its own reference to the counter, so it does not depend on the lifetime of
    // `Bench`.
    remote.reliable.set_on_message([r = received](const media::DataBuffer&) { r->add(); });
    if (!pair.negotiate() || !pair.wait_connected()) std::abort();
    for (auto* c : {&local.reliable, &remote.reliable}) {
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (c->state() != media::DataChannelState::Open && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    }
  }
  ~Bench() {
    remote.reliable.set_on_message(nullptr);
    // The thread has to be joined before `runner` is destroyed, since destroying a joinable
    // `std::thread` terminates the process. Dropping the guard and stopping the context let
    // `run()` return.
    work.reset();
    io.stop();
    runner.join();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  media::testkit::LoopbackPair pair;
  SessionDataChannels local, remote;
  std::shared_ptr<bench::Arrivals> received = std::make_shared<bench::Arrivals>();
};

Bench& bench() {
  // Built on first use and kept until exit, so connecting stays outside the timed loops and both
  // benchmarks use the same channels.
  static Bench b;
  return b;
}

// Left by the last run of BM_BareChannel, which is registered first. It stays 0 when a filter
// leaves that benchmark out, and then no ratio is printed.
double g_bare_bytes_per_second = 0;

void BM_BareChannel(benchmark::State& state) {
  auto& b = bench();
  const Bytes chunk(kChunk, 7);
  // The arrival counter is never reset between runs, so targets build on its present value: from
  // 1,024 the first iteration waits for 1,536.
  std::uint64_t expected = b.received->now();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      while (b.local.reliable.buffered_amount() > kDefaultBufferedThreshold) std::this_thread::sleep_for(50us);
      if (!b.local.reliable.send(chunk, true)) state.SkipWithError("send failed");
    }
    expected += kMessagesPerIteration;
    // Waiting inside the timed loop makes the rate cover delivery, not just handing messages to
    // the channel.
    if (!b.received->wait_for(expected)) state.SkipWithError("not all received");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * kMessagesPerIteration * kChunk;
  g_bare_bytes_per_second = bytes / seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Mbit/s"] = g_bare_bytes_per_second * 8 / 1e6;
}
BENCHMARK(BM_BareChannel)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(vokari::bench::default_time);

void BM_SendPath(benchmark::State& state) {
  auto& b = bench();
  auto fields = std::make_shared<DataSendFields>();
  auto [tx, rx] = rt::make_queue<DataChannelRequest>();
  auto [close_tx, close_rx] = rt::make_watch(false);
  rt::SystemClock clock(b.io.get_executor());
  auto task = rt::spawn(b.io.get_executor(), data_channel_task(b.local.reliable, b.local.lossy, fields, std::move(rx),
                                                               std::move(close_rx), clock));
  // As the session wires it: the channel's reports become decreases for the task.
  b.local.reliable.set_on_buffered_amount_change([tx](std::uint64_t sent) {
    tx.send(dc_request::BufferedAmountDecreased{DataPacketKind::Reliable, sent});
  });
  pb::DataPacket packet;
  // Same payload size as the bare chunk. Topic and packet framing come on top and are not counted
  // in the bytes below.
  packet.mutable_user()->set_payload(std::string(kChunk, 7));
  packet.mutable_user()->set_topic("files");
  const LocalSender local{ParticipantSid{"PA_bench"}, ParticipantIdentity{"bench"}};

  // Publishes one message at a time, awaiting each result before the next. The closure captures by
  // reference, which holds because the caller blocks until the coroutine ends.
  auto publish_all = [&]() -> asio::awaitable<bool> {
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      auto r = co_await publish_data_packet(clock, tx, packet, DataPacketKind::Reliable, false, local, nullptr);
      if (!r) co_return false;
    }
    co_return true;
  };
  std::uint64_t expected = b.received->now();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // `get()` blocks this thread while the io thread runs the coroutine; called on the io thread
    // it would deadlock.
    if (!asio::co_spawn(b.io, publish_all(), asio::use_future).get()) state.SkipWithError("publish failed");
    expected += kMessagesPerIteration;
    if (!b.received->wait_for(expected)) state.SkipWithError("not all received");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double bytes = static_cast<double>(state.iterations()) * kMessagesPerIteration * kChunk;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Mbit/s"] = bytes / seconds * 8 / 1e6;
  // For example, 90 MB/s here against 100 MB/s bare gives 0.9.
  if (g_bare_bytes_per_second > 0) state.counters["ratio"] = bytes / seconds / g_bare_bytes_per_second;

  // The channel outlives this run, so the callback and its copy of `tx` are detached before the
  // task is told to close and joined.
  b.local.reliable.set_on_buffered_amount_change(nullptr);
  close_tx.send(true);
  asio::co_spawn(b.io, task.join(), asio::use_future).get();
}
// Real time is used because much of the work runs on other threads, which this thread's CPU time
// would miss.
BENCHMARK(BM_SendPath)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(vokari::bench::default_time);

}  // namespace

BENCHMARK_MAIN();
