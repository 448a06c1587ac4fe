// File transfer throughput on one machine, without a media room, each beside its baseline
// in the same run: reading a file in chunks and hashing it (what a send costs at least);
// the send task publishing into a loopback publisher that drops the packets; and the whole
// transfer between two engines up to the receiver's verified, renamed file.

#include <benchmark/benchmark.h>

#include <boost/asio/thread_pool.hpp>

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
  boost::asio::awaitable<std::expected<void, std::string>> publish_data(engine::DataPacketRequest request) override {
    bytes += request.payload.size();
    co_return std::expected<void, std::string>();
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
BENCHMARK(BM_ReadAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendTask(benchmark::State& state) {
  const fs::path& path = test_file();
  boost::asio::thread_pool pool(1);
  rt::SystemClock clock(pool.get_executor());
  for (auto _ : state) {
    auto publisher = std::make_shared<DroppingPublisher>();
    auto [events, receiver] = rt::make_queue<engine::CallEvent>();
    auto task = rt::spawn(pool.get_executor(),
                          engine::file_send_task(path, engine::PersonKey{}, 1, publisher, events, clock,
                                                 std::make_shared<std::atomic<bool>>(false)),
                          "archivo");
    while (!task.finished()) std::this_thread::yield();
    if (publisher->bytes != kFileSize + 4 * ((kFileSize + engine::kFileChunkBytes - 1) / engine::kFileChunkBytes)) {
      state.SkipWithError("not every byte was published");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_SendTask)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK(BM_WholeTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
