// A long call: six headless engines (two stay all along, four come and go), a chat line
// from each about once a second and a file from each about once a minute, over our
// signalling server and the Go test media server on loopback (tests/support/churn_call.h).
//
// BM_LongCall/<seconds>: every `sample` seconds the memory of the engines' process (all six
// engines and the signalling server live in it: resident size, and the heap in use as the C
// library counts it), its threads and descriptors, and the media server's resident size are
// printed on standard error. Counters: each figure at the end of the warm-up (the first five
// minutes, or the first fifth of a shorter run) and its most above that afterwards (`*_grew`),
// in MB, and its slope over the samples after the warm-up (least squares, MB per hour). The
// call's own checks come along: lines lost without a "not sent" mark, delivery p50/p99 at
// the stayers, and the hang-ups over 2 s and the longest.
//
//   bench_soak   (a smoke run lasts 20 seconds; VOKARI_SOAK_SECONDS sets another length)

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "tests/support/churn_call.h"

namespace {

using namespace std::chrono_literals;
using vokari::testkit::Churn;
using vokari::testkit::ChurnOptions;

// A field of /proc/<pid>/status in kB (or a count), 0 when absent.
double status_field(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    double value = 0;
    rest >> value;
    return value;
  }
  return 0;
}

double open_descriptors(const std::string& pid) {
  std::error_code ignored;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++n;
  return n;
}

struct Sample {
  double seconds = 0;
  double rss_mb = 0;
  double heap_mb = 0;
  double threads = 0;
  double fds = 0;
  double server_mb = 0;
};

Sample take_sample(double seconds, int server_pid) {
  const struct mallinfo2 heap = mallinfo2();
  return Sample{.seconds = seconds,
                .rss_mb = status_field("self", "VmRSS") / 1024.0,
                .heap_mb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0),
                .threads = status_field("self", "Threads"),
                .fds = open_descriptors("self"),
                .server_mb = server_pid > 0 ? status_field(std::to_string(server_pid), "VmRSS") / 1024.0 : 0};
}

// Least-squares slope of `value` over time, per hour.
double slope_per_hour(const std::vector<Sample>& samples, double Sample::*value) {
  if (samples.size() < 2) return 0;
  double mt = 0, mv = 0;
  for (const auto& s : samples) {
    mt += s.seconds;
    mv += s.*value;
  }
  mt /= static_cast<double>(samples.size());
  mv /= static_cast<double>(samples.size());
  double num = 0, den = 0;
  for (const auto& s : samples) {
    num += (s.seconds - mt) * (s.*value - mv);
    den += (s.seconds - mt) * (s.seconds - mt);
  }
  return den > 0 ? num / den * 3600.0 : 0;
}

template <class T>
T at_quantile(std::vector<T> v, double q) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_LongCall(benchmark::State& state) {
  const char* asked = std::getenv("VOKARI_SOAK_SECONDS");
  const double length = asked ? std::atof(asked) : static_cast<double>(state.range(0));
  const double warm_up = std::min(300.0, length / 5);
  const auto every = std::chrono::seconds(vokari::bench::smoke_run() ? 2 : 30);
  ChurnOptions options;
  options.stayers = 2;
  options.comers = 4;
  options.chat_min = 500ms;
  options.chat_max = 1500ms;
  options.file_every = 60s;
  options.file_bytes = 256 << 10;
  options.stay_min = vokari::bench::smoke_run() ? 3s : 20s;
  options.stay_max = vokari::bench::smoke_run() ? 8s : 120s;
  options.away_min = 1s;
  options.away_max = 8s;
  for (auto _ : state) {
    std::vector<Sample> samples;
    std::optional<Churn> churn;
    try {
      churn.emplace(options);
      churn->start();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    const auto began = std::chrono::steady_clock::now();
    const int server = churn->media_server().pid();
    for (auto next = began;; next += every) {
      std::this_thread::sleep_until(next);
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      const Sample s = take_sample(t, server);
      samples.push_back(s);
      std::fprintf(stderr,
                   "soak: %6.0f s  engines %7.1f MB (heap %7.1f MB, %3.0f threads, %3.0f fds)  server %6.1f MB  "
                   "%d joins\n",
                   s.seconds, s.rss_mb, s.heap_mb, s.threads, s.fds, s.server_mb, churn->joins());
      if (t >= length) break;
    }
    churn->quiet();
    (void)churn->settle(60s);
    const auto lost = churn->unresolved().size();
    const int joins = churn->joins();
    std::vector<double> delays, hang_ups;
    const auto lines = churn->lines();
    std::map<std::pair<int, std::uint64_t>, Churn::Time> written;
    for (const auto& line : lines) written[{line.sender, line.number}] = line.written;
    for (const auto& [receiver, list] : churn->received()) {
      if (!churn->is_stayer(receiver)) continue;
      for (const auto& got : list)
        if (auto it = written.find({got.sender, got.number}); it != written.end())
          delays.push_back(std::chrono::duration<double, std::milli>(got.seen - it->second).count());
    }
    for (const auto& h : churn->hang_ups()) hang_ups.push_back(static_cast<double>(h.took.count()));
    churn.reset();

    std::vector<Sample> after;
    for (const auto& s : samples)
      if (s.seconds >= warm_up) after.push_back(s);
    if (after.empty()) after.push_back(samples.back());
    const Sample& base = after.front();
    const auto grew = [&](double Sample::*value) {
      double most = base.*value;
      for (const auto& s : after) most = std::max(most, s.*value);
      return most - base.*value;
    };
    state.counters["rss_mb"] = base.rss_mb;
    state.counters["rss_grew"] = grew(&Sample::rss_mb);
    state.counters["rss_per_h"] = slope_per_hour(after, &Sample::rss_mb);
    state.counters["heap_mb"] = base.heap_mb;
    state.counters["heap_grew"] = grew(&Sample::heap_mb);
    state.counters["heap_per_h"] = slope_per_hour(after, &Sample::heap_mb);
    state.counters["threads_grew"] = grew(&Sample::threads);
    state.counters["fds_grew"] = grew(&Sample::fds);
    state.counters["server_mb"] = base.server_mb;
    state.counters["server_grew"] = grew(&Sample::server_mb);
    state.counters["server_per_h"] = slope_per_hour(after, &Sample::server_mb);
    state.counters["joins"] = joins;
    state.counters["lines"] = static_cast<double>(lines.size());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["delay_p50_ms"] = at_quantile(delays, 0.5);
    state.counters["delay_p99_ms"] = at_quantile(delays, 0.99);
    state.counters["hang_ups_over_2s"] =
        static_cast<double>(std::count_if(hang_ups.begin(), hang_ups.end(), [](double ms) { return ms > 2000; }));
    state.counters["hang_up_max_ms"] = hang_ups.empty() ? 0 : *std::max_element(hang_ups.begin(), hang_ups.end());
  }
}
BENCHMARK(BM_LongCall)
    ->Arg(vokari::bench::arg(3600, 20))
    ->Iterations(vokari::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
