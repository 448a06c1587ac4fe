// The update's download of a 32 MiB executable (stream, hash, write, flush to the device)
// beside a bare Beast GET of the same file into /dev/null, alternating in one run, from a
// download host in a child process (so its memory does not count here). Counters:
// "ratio", the download's time over the bare GET's (goal ≤ 1.5); "rss_growth_kib", the
// largest rise of this process's peak resident memory during one download (goal ≤ 1024);
// "first_rss_growth_kib", the same for the first download of the process, when nothing
// has grown the heap before it (the TLS context's certificates included).

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "src/update/self_update.h"
#include "testing/update_host/update_host.h"
#include "utils/tls_roots.h"

namespace {

using namespace vokari;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kFileSize = 32 << 20;

struct HostProcess {
  pid_t pid = -1;
  int stop_fd = -1;
  std::string port;
  std::string ca_pem;
  fs::path folder;
};

// Forks the download host before any thread of this process exists; it serves until its
// pipe closes.
const HostProcess& host() {
  static HostProcess h = [] {
    HostProcess out;
    out.folder = fs::temp_directory_path() / ("vokari-bench-update-" + std::to_string(::getpid()));
    fs::create_directories(out.folder / "servidor");
    std::vector<char> bytes(kFileSize);
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    std::ofstream(out.folder / "servidor" / "Vokari.exe", std::ios::binary).write(bytes.data(), bytes.size());
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) std::abort();
    out.pid = ::fork();
    if (out.pid == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      {
        testkit::TestCa ca;
        testkit::UpdateHost served(ca, out.folder / "servidor");
        const std::string hello = served.port() + "\n" + ca.cert_pem();
        (void)!::write(to_parent[1], hello.data(), hello.size());
        ::close(to_parent[1]);
        char c;
        while (::read(to_child[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    out.stop_fd = to_child[1];
    std::string hello;
    char buf[4096];
    for (ssize_t n; (n = ::read(to_parent[0], buf, sizeof buf)) > 0;) hello.append(buf, static_cast<std::size_t>(n));
    ::close(to_parent[0]);
    out.port = hello.substr(0, hello.find('\n'));
    out.ca_pem = hello.substr(hello.find('\n') + 1);
    return out;
  }();
  return h;
}

// A bare GET with Beast: a client context with the same trust anchors, connect, TLS,
// request, the body in 256 KiB pieces into /dev/null.
void bare_get(FILE* sink) {
  auto made = tls::make_client_context({host().ca_pem});
  asio::ssl::context& tls = *made;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::ssl_stream<beast::tcp_stream> stream(io, tls);
  beast::get_lowest_layer(stream).connect(resolver.resolve("127.0.0.1", host().port));
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::empty_body> request{http::verb::get, "/Vokari.exe", 11};
  request.set(http::field::host, "127.0.0.1:" + host().port);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(stream, buffer, parser);
  std::vector<char> piece(256 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    std::fwrite(piece.data(), 1, piece.size() - parser.get().body().size, sink);
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// The peak resident growth of the first download of this process, before any other
// fetch has grown the heap: everything the update needs, its TLS context included.
long first_growth_kib = -1;

void first_download() {
  const HostProcess& h = host();
  update::DownloadHost where{.host = "127.0.0.1", .port = h.port, .extra_ca_pem = {h.ca_pem}};
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  auto got = update::download_executable(where, h.folder / "Vokari.nuevo", update::executable_limits());
  if (got) first_growth_kib = status_kib("VmHWM:") - before;
}

void BM_DownloadBesideBareGet(benchmark::State& state) {
  const HostProcess& h = host();
  update::DownloadHost where{.host = "127.0.0.1", .port = h.port, .extra_ca_pem = {h.ca_pem}};
  FILE* sink = std::fopen("/dev/null", "wb");
  const fs::path target = h.folder / "Vokari.nuevo";
  // Seconds in all of: the bare GET, the update's GET with the body dropped, the download.
  double seconds[3] = {0, 0, 0};
  long growth_kib = 0;
  std::string error;
  const std::function<void()> runs[3] = {
      [&] { bare_get(sink); },
      [&] {
        auto dropped = update::https_get(
            where, update::kExecutablePath, update::executable_limits(),
            {.start = nullptr, .piece = [](std::span<const std::uint8_t>) -> std::optional<update::UpdateError> {
               return std::nullopt;
             }});
        if (!dropped) error = update::user_text(dropped.error());
      },
      [&] {
        // The peak from here on: reset the high-water mark to the current size.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        auto got = update::download_executable(where, target, update::executable_limits());
        growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
        if (!got) error = update::user_text(got.error());
      }};
  std::size_t round = 0;
  for (auto _ : state) {
    // Each in turn goes first, so that none is favoured by what ran before it.
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t which = (round + k) % 3;
      const auto t0 = std::chrono::steady_clock::now();
      runs[which]();
      seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    ++round;
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
  std::fclose(sink);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = seconds[0] * 1000 / n;
  state.counters["client_ms"] = seconds[1] * 1000 / n;
  state.counters["download_ms"] = seconds[2] * 1000 / n;
  state.counters["ratio"] = seconds[2] / seconds[0];
  state.counters["rss_growth_kib"] = static_cast<double>(growth_kib);
  state.counters["first_rss_growth_kib"] = static_cast<double>(first_growth_kib);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_DownloadBesideBareGet)->Unit(benchmark::kMillisecond)->Iterations(vokari::bench::iterations(10));

}  // namespace

int main(int argc, char** argv) {
  (void)host();  // the child first, while this process has one thread
  first_download();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::close(host().stop_fd);
  ::waitpid(host().pid, nullptr, 0);
  fs::remove_all(host().folder);
  return 0;
}
