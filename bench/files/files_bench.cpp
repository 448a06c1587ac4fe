// File transfer throughput on one machine, without a media room, each beside its baseline
// in the same run: reading a file in chunks and hashing it (what a send costs at least);
// the send task publishing into a loopback publisher that drops the packets; and the whole
// transfer between two engines up to the receiver's verified, renamed file; and what the
// end of a received file costs (its flush to the device included).

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>
#include <limits>

#include "bench/smoke.h"
#include "platform/files.h"
#include "tests/engine/file_pair.h"

namespace {

using namespace vokari;
namespace fs = std::filesystem;

constexpr std::size_t kFileSize = 64 << 20;

// The one test file of the run, in the page cache after its first read.
const fs::path& test_file() {
  static testkit::TempFolder folder;
  static const fs::path path = [] {
    const fs::path p = folder.path() / "datos.bin";
    testkit::write_bytes(p, testkit::pattern_bytes(kFileSize, 1));
    return p;
  }();
  return path;
}

// A media room's local participant that drops every packet.
class DroppingPublisher final : public engine::MediaDataPublisher {
 public:
  boost::asio::awaitable<std::expected<void, room::RoomError>> publish_data(
      engine::DataPacketRequest request) override {
    bytes += request.payload.size();
    co_return std::expected<void, room::RoomError>();
  }
  std::uint64_t bytes = 0;
};

void BM_ReadAndHash(benchmark::State& state) {
  const fs::path& path = test_file();
  std::vector<std::uint8_t> chunk(engine::kFileChunkBytes);
  for (auto _ : state) {
    Sha256 digest;
    auto file = platform::open_for_reading(path);
    for (;;) {
      auto n = file->read_full(chunk);
      if (!n || *n == 0) break;
      digest.update(ByteView(chunk.data(), *n));
    }
    // The send reads the file twice: once for the digest, once for the chunks.
    auto again = platform::open_for_reading(path);
    for (;;) {
      auto n = again->read_full(chunk);
      if (!n || *n == 0) break;
      benchmark::DoNotOptimize(chunk.data());
    }
    benchmark::DoNotOptimize(digest.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

void BM_SendTask(benchmark::State& state) {
  const fs::path& path = test_file();
  boost::asio::thread_pool pool(1);
  rt::SystemClock clock(pool.get_executor());
  for (auto _ : state) {
    auto publisher = std::make_shared<DroppingPublisher>();
    auto [events, receiver] = rt::make_queue<engine::CallEvent>();
    // A receiver that has confirmed everything already: the task's own cost, never paced.
    auto acked = std::make_shared<engine::FileAcked>(std::numeric_limits<std::uint64_t>::max());
    auto task = rt::spawn(pool.get_executor(),
                          engine::file_send_task(path, engine::PersonKey{}, 1, publisher, events, clock,
                                                 std::make_shared<std::atomic<bool>>(false), acked),
                          "archivo");
    while (!task.finished()) std::this_thread::yield();
    if (publisher->bytes != kFileSize + 4 * ((kFileSize + engine::kFileChunkBytes - 1) / engine::kFileChunkBytes)) {
      state.SkipWithError("not every byte was published");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SendTask)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

void BM_WholeTransfer(benchmark::State& state) {
  const fs::path& path = test_file();
  rt::ManualClock clock;
  boost::asio::thread_pool pool(2);
  testkit::FilePair pair(clock, pool.get_executor());
  for (auto _ : state) {
    const std::uint32_t id = pair.offer(path);
    pair.answer(id, true);
    if (pair.received_state(id) != engine::kTransferReceived) state.SkipWithError("the file did not arrive");
    state.PauseTiming();
    for (const auto& name : testkit::folder_names(pair.b.folder())) fs::remove(pair.b.folder() / name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_WholeTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(vokari::bench::default_time);

// What finishing a complete received file costs: the digest check, the flush of the
// temporary file to the device, the rename and the flush of the folder (it runs on a worker
// of the runtime, since the flush grows with the file: 144 ms for 64 MiB here). The
// file was just written (its pages dirty), as when its last chunk has arrived; the
// argument is its size in MiB. The writing itself is not timed.
void BM_FinishReceivedFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string bytes = testkit::pattern_bytes(size, 3);
  const auto chunk_of = [&](std::size_t at) {
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                     std::min(engine::kFileChunkBytes, size - at));
  };
  const Sha256Digest digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  testkit::TempFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = engine::incoming_file_path(folder.path(), "recibido.bin", size);
    if (!file) {
      state.SkipWithError("no temporary file");
      break;
    }
    for (std::size_t at = 0; at < size; at += engine::kFileChunkBytes)
      (void)engine::write_incoming_chunk(**file, chunk_of(at));
    state.ResumeTiming();
    auto finished = engine::finish_incoming_file(**file, digest);
    state.PauseTiming();
    if (!finished) state.SkipWithError("the file was not finished");
    file->reset();
    for (const auto& name : testkit::folder_names(folder.path())) fs::remove(folder.path() / name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FinishReceivedFile)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Apply(vokari::bench::default_time);

}  // namespace

BENCHMARK_MAIN();
