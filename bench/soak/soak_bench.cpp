// A long call: six headless engines (two stay all along, four come and go), a chat line
// from each about once a second and a file from each about once a minute, over our
// signalling server and the Go test media server on loopback. Every engine runs in a process
// of its own (soak_participant.cpp), and so does each server, so that each one's memory is
// its own.
//
// BM_LongCall/<seconds>: every `sample` seconds each engine's resident size (and of it the
// anonymous memory: the rest is the program's and the libraries' pages), heap in use and
// held free (as its C library counts them), threads and descriptors, and each server's resident size are
// printed on standard error. Counters, for each engine (`e<N>_`, N = 0 the host, 1 the other
// stayer, 2.. the comers) and each server (`signal_`, `media_`): the figure at the end of
// the warm-up (the first five minutes, or the first fifth of a shorter run), its most above
// that afterwards (`*_grew`), in MB, and its slope over the samples after the warm-up (least
// squares, MB per hour); for the media server also its size once everyone has left, its
// rooms are gone and it has given their memory back (`media_left_mb`, `media_left_anon_mb`).
// The call's own figures come along: joins, lines written and received by the stayers,
// "not sent" marks, delivery p50/p99 at the stayers, and the hang-ups over 2 s and the
// longest.
//
//   bench_soak   (a smoke run lasts 20 seconds; VOKARI_SOAK_SECONDS sets another length;
//                 VOKARI_SOAK_PACE="--stay-max=8000 --file-every=5000" other participant timings;
//                 VOKARI_SOAK_PROFILE="/usr/bin/valgrind ..." runs the second stayer under that)

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "tests/support/child_process.h"
#include "tests/support/media_server_process.h"
#include "testing/signal_server/test_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Two people stay all along (the first hosts), four come and go.
constexpr int kStayers = 2, kComers = 4;

// A field of /proc/<pid>/status in kB (or a count), 0 when absent.
double status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

double open_descriptors(pid_t pid) {
  std::error_code ignored;
  double n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++n;
  return n;
}

// A program of the soak with its standard input and output on pipes; each line it prints
// goes to `on_line`, on a reader thread of its own.
class Child {
 public:
  Child(const std::vector<std::string>& args, std::function<void(const std::string&)> on_line)
      : on_line_(std::move(on_line)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      throw std::runtime_error("pipe");
    }
    pid_ = vokari::testkit::spawn(args, std::nullopt, out[1], -1, in[0]);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (pid_ < 0) {
      ::close(input_);
      ::close(output_);
      throw std::runtime_error("fork");
    }
    reader_ = std::jthread([this] {
      std::string pending;
      vokari::testkit::read_each(output_, [&](std::string_view piece) {
        pending.append(piece);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          on_line_(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      });
    });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Ends the program: its input closed (a participant hangs up and ends), then SIGTERM, then
  // SIGKILL, each after a limit.
  ~Child() {
    close_input();
    if (!vokari::testkit::wait_end(pid_, 60s)) {
      ::kill(pid_, SIGTERM);
      if (!vokari::testkit::wait_end(pid_, 10s)) {
        ::kill(pid_, SIGKILL);
        vokari::testkit::wait_end(pid_, 10s);
      }
    }
    reader_.join();
    ::close(output_);
  }

  void write(const std::string& line) {
    if (input_ >= 0) (void)!::write(input_, (line + "\n").data(), line.size() + 1);
  }
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  pid_t pid() const { return pid_; }

 private:
  std::function<void(const std::string&)> on_line_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::jthread reader_;
};

struct Sample {
  double seconds = 0;
  double rss_mb = 0;
  double anon_mb = 0;  // of it, what is not a file's (the binary's code, the libraries)
  double heap_mb = 0;
  double free_mb = 0;  // held by the allocator, not in use
  double threads = 0;
  double fds = 0;
};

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

// What the participants said, gathered from their reader threads.
struct Tally {
  std::mutex mutex;
  std::condition_variable changed;
  std::string link;
  int joins = 0;
  int quiet = 0;
  std::size_t lines = 0;
  std::size_t received_by_stayers = 0;
  std::size_t not_sent = 0;
  std::map<std::pair<int, std::uint64_t>, std::int64_t> written;  // (sender, number) -> ns
  std::vector<double> delays_ms;                                  // at the stayers
  std::vector<double> hang_ups_ms;
  std::map<int, std::pair<double, double>> heap_mb;  // each participant's last report: in use, held free
  std::vector<std::string> faults;

  void take(int person, bool stayer, const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::lock_guard lock(mutex);
    if (word == "link") {
      in >> link;
    } else if (word == "joined") {
      ++joins;
    } else if (word == "quiet") {
      ++quiet;
    } else if (word == "wrote") {
      std::uint64_t n = 0;
      std::int64_t ns = 0;
      in >> n >> ns;
      written[{person, n}] = ns;
      ++lines;
    } else if (word == "got") {
      int sender = 0;
      std::uint64_t n = 0;
      std::int64_t ns = 0;
      in >> sender >> n >> ns;
      if (!stayer) return;
      ++received_by_stayers;
      if (auto it = written.find({sender, n}); it != written.end())
        delays_ms.push_back(static_cast<double>(ns - it->second) / 1e6);
    } else if (word == "not_sent") {
      ++not_sent;
    } else if (word == "hangup") {
      double took = 0;
      in >> took;
      hang_ups_ms.push_back(took);
    } else if (word == "heap") {
      in >> heap_mb[person].first >> heap_mb[person].second;
    } else if (word == "fault") {
      faults.push_back(std::to_string(person) + ": " + line.substr(std::min<std::size_t>(line.size(), 6)));
    }
    changed.notify_all();
  }
};

// The counters of one series of samples, as the file's header says.
void count(benchmark::State& state, const std::string& prefix, const std::vector<Sample>& samples, double warm_up,
           bool with_heap) {
  std::vector<Sample> after;
  for (const auto& s : samples)
    if (s.seconds >= warm_up) after.push_back(s);
  if (after.empty() && !samples.empty()) after.push_back(samples.back());
  if (after.empty()) return;
  const Sample& base = after.front();
  const auto grew = [&](double Sample::*value) {
    double most = base.*value;
    for (const auto& s : after) most = std::max(most, s.*value);
    return most - base.*value;
  };
  state.counters[prefix + "rss_mb"] = base.rss_mb;
  state.counters[prefix + "rss_end_mb"] = after.back().rss_mb;
  state.counters[prefix + "rss_grew"] = grew(&Sample::rss_mb);
  state.counters[prefix + "rss_per_h"] = slope_per_hour(after, &Sample::rss_mb);
  state.counters[prefix + "anon_mb"] = base.anon_mb;
  state.counters[prefix + "anon_grew"] = grew(&Sample::anon_mb);
  state.counters[prefix + "anon_per_h"] = slope_per_hour(after, &Sample::anon_mb);
  if (!with_heap) return;
  state.counters[prefix + "heap_mb"] = base.heap_mb;
  state.counters[prefix + "heap_grew"] = grew(&Sample::heap_mb);
  state.counters[prefix + "heap_per_h"] = slope_per_hour(after, &Sample::heap_mb);
  state.counters[prefix + "free_grew"] = grew(&Sample::free_mb);
  state.counters[prefix + "threads_grew"] = grew(&Sample::threads);
  state.counters[prefix + "fds_grew"] = grew(&Sample::fds);
}

Sample sample_of(pid_t pid, double seconds, std::pair<double, double> heap_mb = {}) {
  return Sample{.seconds = seconds,
                .rss_mb = status_field(pid, "VmRSS") / 1024.0,
                .anon_mb = status_field(pid, "RssAnon") / 1024.0,
                .heap_mb = heap_mb.first,
                .free_mb = heap_mb.second,
                .threads = status_field(pid, "Threads"),
                .fds = open_descriptors(pid)};
}

void write_private(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void BM_LongCall(benchmark::State& state) {
  const char* asked = std::getenv("VOKARI_SOAK_SECONDS");
  const double length = asked ? std::atof(asked) : static_cast<double>(state.range(0));
  const double warm_up = std::min(300.0, length / 5);
  const bool smoke = vokari::bench::smoke_run();
  const auto every = std::chrono::seconds(smoke ? 2 : 30);
  const std::vector<std::string> timings = {"--chat-min=500",
                                            "--chat-max=1500",
                                            "--file-every=60000",
                                            "--file-bytes=" + std::to_string(256 << 10),
                                            std::string("--stay-min=") + (smoke ? "3000" : "20000"),
                                            std::string("--stay-max=") + (smoke ? "8000" : "120000"),
                                            "--away-min=1000",
                                            "--away-max=8000",
                                            std::string("--report-every=") + (smoke ? "2" : "30")};

  // A participant that ended (a crash) must not end the run when told to be quiet.
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    vokari::testkit::MediaServerProcess media;
    if (!media.ok()) {
      state.SkipWithError(("test media server: " + media.failure()).c_str());
      return;
    }
    const auto folder = std::filesystem::temp_directory_path() / ("vokari-soak-" + vokari::testkit::random_hex(12));
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    Tally tally;
    std::vector<std::vector<Sample>> engine_samples(kStayers + kComers);
    std::vector<Sample> signal_samples, media_samples;
    {
      vokari::testkit::TestCa ca;
      const auto cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
      write_private(folder / "server.pem", cert.cert_pem);
      write_private(folder / "server.key", cert.key_pem);
      write_private(folder / "media.secret", media.secret());
      write_private(folder / "signal-ca.pem", ca.cert_pem());
      write_private(folder / "media-ca.pem", media.ca_pem());

      std::mutex port_mutex;
      std::condition_variable port_said;
      int port = 0;
      Child signal({VOKARI_SIGNAL_SERVER_BIN, "--listen", "127.0.0.1:0", "--media-url", media.url(), "--secret-file",
                    (folder / "media.secret").string(), "--cert", (folder / "server.pem").string(), "--key",
                    (folder / "server.key").string()},
                   [&](const std::string& line) {
                     std::lock_guard lock(port_mutex);
                     if (line.starts_with("listening on port ")) port = std::atoi(line.c_str() + 18);
                     port_said.notify_all();
                   });
      {
        std::unique_lock lock(port_mutex);
        if (!port_said.wait_for(lock, 60s, [&] { return port != 0; })) {
          state.SkipWithError("the signalling server did not start");
          signal.terminate();
          return;
        }
      }
      const std::string address = "wss://localhost:" + std::to_string(port) + "/ws";

      std::vector<std::unique_ptr<Child>> people;
      const auto start = [&](int index, const std::string& link) {
        const std::string role = index == 0 ? "host" : index < kStayers ? "stayer" : "comer";
        std::vector<std::string> args = {VOKARI_SOAK_PARTICIPANT_BIN,
                                         "--role=" + role,
                                         "--index=" + std::to_string(index),
                                         "--address=" + address,
                                         "--signal-ca=" + (folder / "signal-ca.pem").string(),
                                         "--media-ca=" + (folder / "media-ca.pem").string(),
                                         "--folder=" + (folder / ("p" + std::to_string(index))).string()};
        if (!link.empty()) args.push_back("--link=" + link);
        args.insert(args.end(), timings.begin(), timings.end());
        // Other timings, which take the place of those above (a quicker pace that shows
        // growth sooner).
        if (const char* pace = std::getenv("VOKARI_SOAK_PACE")) {
          std::istringstream words(pace);
          for (std::string w; words >> w;) args.push_back(w);
        }
        // A profiler's command before the second stayer's (a heap profile of an engine that
        // stays): its words, the program's path first.
        if (const char* wrap = std::getenv("VOKARI_SOAK_PROFILE"); wrap && index == 1) {
          std::istringstream words(wrap);
          std::vector<std::string> before;
          for (std::string w; words >> w;) before.push_back(w);
          args.insert(args.begin(), before.begin(), before.end());
        }
        people.push_back(std::make_unique<Child>(
            args, [&tally, index](const std::string& line) { tally.take(index, index < kStayers, line); }));
      };
      start(0, "");
      std::string link;
      {
        std::unique_lock lock(tally.mutex);
        if (!tally.changed.wait_for(lock, 90s, [&] { return !tally.link.empty() || !tally.faults.empty(); }) ||
            tally.link.empty()) {
          lock.unlock();
          state.SkipWithError("the host's room did not open");
          people.clear();
          signal.terminate();
          return;
        }
        link = tally.link;
      }
      for (int i = 1; i < kStayers + kComers; ++i) start(i, link);

      const auto began = Clock::now();
      for (auto next = began;; next += every) {
        std::this_thread::sleep_until(next);
        const double t = std::chrono::duration<double>(Clock::now() - began).count();
        std::string line;
        char part[160];
        std::snprintf(part, sizeof part, "soak: %6.0f s", t);
        line += part;
        for (int i = 0; i < kStayers + kComers; ++i) {
          std::pair<double, double> heap;
          {
            std::lock_guard lock(tally.mutex);
            heap = tally.heap_mb[i];
          }
          const Sample s = sample_of(people[i]->pid(), t, heap);
          engine_samples[i].push_back(s);
          std::snprintf(part, sizeof part, "  e%d %5.1f MB (anon %5.1f, heap %5.1f + free %5.1f, %2.0f thr, %2.0f fd)",
                        i, s.rss_mb, s.anon_mb, s.heap_mb, s.free_mb, s.threads, s.fds);
          line += part;
        }
        signal_samples.push_back(sample_of(signal.pid(), t));
        media_samples.push_back(sample_of(media.pid(), t));
        int joins = 0;
        {
          std::lock_guard lock(tally.mutex);
          joins = tally.joins;
        }
        std::snprintf(part, sizeof part, "  signal %6.1f MB  media %6.1f MB  %d joins\n", signal_samples.back().rss_mb,
                      media_samples.back().rss_mb, joins);
        line += part;
        std::fputs(line.c_str(), stderr);
        if (t >= length) break;
      }
      for (auto& p : people) p->write("quiet");
      {
        std::unique_lock lock(tally.mutex);
        (void)tally.changed.wait_for(lock, 120s, [&] { return tally.quiet >= kStayers + kComers; });
      }
      // What is still on its way arrives.
      std::this_thread::sleep_for(smoke ? 2s : 10s);
      people.clear();
      signal.terminate();
    }
    // The media server once everyone has left: its rooms gone, and what it holds then.
    const auto rooms_left = [&] {
      const auto now = media.get("/state");
      if (!now.contains("rooms")) return -1;
      return now["rooms"].is_array() ? static_cast<int>(now["rooms"].size()) : now["rooms"].is_null() ? 0 : -1;
    };
    const auto deadline = Clock::now() + 60s;
    while (rooms_left() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    // It gives an emptied room's memory back on a task of its own: until its size stops
    // falling, within ten seconds.
    Sample left = sample_of(media.pid(), length);
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      std::this_thread::sleep_for(500ms);
      const Sample next = sample_of(media.pid(), length);
      const bool falling = next.rss_mb < left.rss_mb - 0.5;
      left = next;
      if (!falling) break;
    }
    std::fprintf(stderr, "soak: everyone left: media %6.1f MB (anon %5.1f), %d room(s) left\n", left.rss_mb,
                 left.anon_mb, rooms_left());
    state.counters["media_left_mb"] = left.rss_mb;
    state.counters["media_left_anon_mb"] = left.anon_mb;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    for (int i = 0; i < kStayers + kComers; ++i)
      count(state, "e" + std::to_string(i) + "_", engine_samples[i], warm_up, true);
    count(state, "signal_", signal_samples, warm_up, false);
    count(state, "media_", media_samples, warm_up, false);
    std::lock_guard lock(tally.mutex);
    for (const auto& f : tally.faults) std::fprintf(stderr, "soak: fault %s\n", f.c_str());
    state.counters["joins"] = tally.joins;
    state.counters["lines"] = static_cast<double>(tally.lines);
    state.counters["received_by_stayers"] = static_cast<double>(tally.received_by_stayers);
    state.counters["not_sent"] = static_cast<double>(tally.not_sent);
    state.counters["faults"] = static_cast<double>(tally.faults.size());
    state.counters["delay_p50_ms"] = at_quantile(tally.delays_ms, 0.5);
    state.counters["delay_p99_ms"] = at_quantile(tally.delays_ms, 0.99);
    state.counters["hang_ups_over_2s"] = static_cast<double>(
        std::count_if(tally.hang_ups_ms.begin(), tally.hang_ups_ms.end(), [](double ms) { return ms > 2000; }));
    state.counters["hang_up_max_ms"] =
        tally.hang_ups_ms.empty() ? 0 : *std::max_element(tally.hang_ups_ms.begin(), tally.hang_ups_ms.end());
  }
}
BENCHMARK(BM_LongCall)
    ->Arg(vokari::bench::arg(3600, 20))
    ->Iterations(vokari::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
