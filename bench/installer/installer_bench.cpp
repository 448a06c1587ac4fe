// The installer's costs, reported, not asserted:
//   BM_SilentInstallAgainstCopy/disk:0 (tmpfs, /dev/shm) and /disk:1 (disk, the temporary
//     folder): pairs of the installer carrying the real client, run with --silencioso into
//     a fresh temporary home, and a plain cp of the same client executable into the same
//     kind of folder followed by an fsync of the copy, the two sides taking turns first.
//     Counters: the medians of both and "ratio" (the installer is held to at most 1.5,
//     and to 1.3 with 300 other processes of the user running, /procesos:300), with the
//     minimum, median and maximum of the pairs' ratios; the same for the processor time
//     of both sides ("cpu_ratio_*"), the figure a loaded machine distorts least;
//   BM_BareFrame600 / BM_InstallingFrame: one frame of a bare GLFW + toolkit window of
//     600 × 290 and one of the installer's Installing screen (at most 1.2 times bare);
//   BM_IdleFrames: frames the installer's window draws from 1 s to 4 s after it opens
//     (counter "frames", at most 20).
// The windows run on a private Xvfb (llvmpipe).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "installer/window.h"
#include "tests/support/bare_window.h"
#include "tests/support/display_bench.h"
#include "tests/support/x_display.h"

namespace vokari::installer {
namespace {

namespace fs = std::filesystem;

fs::path base_folder(std::int64_t kind) { return kind == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(); }

fs::path fresh_folder(const fs::path& base) {
  std::string pattern = (base / "vokari-banco-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

double cpu_ms(const rusage& ru) {
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// What one side of a pair took: wall time from start to end, and the processor time of
// its processes (which a loaded machine stretches far less than the wall time).
struct Took {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Runs `args` with `env` added and waits; its exit code (-1 when it did not exit) and its
// processor time, added to `cpu`.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env, double& cpu) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  cpu += cpu_ms(ru);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One silent installation into a fresh temporary home under `base`.
Took silent_install(const fs::path& base) {
  const fs::path home = fresh_folder(base);
  const std::vector<std::string> env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "datos").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_DESKTOP_DIR=" + (home / "Escritorio").string()};
  Took took;
  const auto start = std::chrono::steady_clock::now();
  took.ok = run({VOKARI_INSTALLER, "--silencioso"}, env, took.cpu_ms) == 0;
  took.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fs::remove_all(home);
  return took;
}

// cp of the client into a fresh folder under `base`, then an fsync of the copy (its
// processor time that of this thread meanwhile).
Took copy_and_sync(const fs::path& base) {
  const fs::path folder = fresh_folder(base);
  const fs::path copy = folder / "Vokari.exe";
  Took took;
  const auto start = std::chrono::steady_clock::now();
  took.ok = run({"/bin/cp", VOKARI_CLIENT, copy.string()}, {}, took.cpu_ms) == 0;
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  took.ok = took.ok && fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ::getrusage(RUSAGE_THREAD, &after);
  took.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  took.cpu_ms += cpu_ms(after) - cpu_ms(before);
  fs::remove_all(folder);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Processes of this user that run while the installer looks for running clients: copies
// of sleep, ended (and reaped) when the benchmark ends, and by the system should this
// program end first.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Each iteration is one pair, the installation and the copy, taken in turn first so that
// a change of load between them weighs on both sides alike; the second argument is the
// number of other processes of this user running meanwhile. The time shown is the
// installation's; the counters hold both medians, their ratio, and the minimum, median
// and maximum of the pairs' ratios, for the wall time and for the processor time.
void BM_SilentInstallAgainstCopy(benchmark::State& state) {
  const fs::path base = base_folder(state.range(0));
  const Sleepers sleepers(static_cast<int>(state.range(1)));
  if (sleepers.size() != static_cast<std::size_t>(state.range(1))) state.SkipWithError("could not start the sleepers");
  std::vector<double> installs, copies, ratios, install_cpu, copy_cpu, cpu_ratios;
  bool install_first = true;
  for (auto _ : state) {
    Took install, copy;
    if (install_first) {
      install = silent_install(base);
      copy = copy_and_sync(base);
    } else {
      copy = copy_and_sync(base);
      install = silent_install(base);
    }
    install_first = !install_first;
    if (!install.ok) state.SkipWithError("the installation failed");
    if (!copy.ok) state.SkipWithError("cp + fsync failed");
    state.SetIterationTime(install.wall_ms / 1000);
    installs.push_back(install.wall_ms);
    copies.push_back(copy.wall_ms);
    ratios.push_back(install.wall_ms / copy.wall_ms);
    install_cpu.push_back(install.cpu_ms);
    copy_cpu.push_back(copy.cpu_ms);
    cpu_ratios.push_back(copy.cpu_ms > 0 ? install.cpu_ms / copy.cpu_ms : 0);
  }
  const auto spread = [&state](const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    state.counters[std::string(name) + "_min"] = v.empty() ? 0 : v.front();
    state.counters[std::string(name) + "_median"] = median(v);
    state.counters[std::string(name) + "_max"] = v.empty() ? 0 : v.back();
  };
  state.counters["install_ms"] = median(installs);
  state.counters["cp_fsync_ms"] = median(copies);
  state.counters["ratio"] = median(installs) / median(copies);
  spread("pair_ratio", ratios);
  state.counters["install_cpu_ms"] = median(install_cpu);
  state.counters["cp_fsync_cpu_ms"] = median(copy_cpu);
  spread("cpu_ratio", cpu_ratios);
}
BENCHMARK(BM_SilentInstallAgainstCopy)
    ->ArgNames({"disk", "procesos"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 300})
    ->Args({1, 300})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(vokari::bench::iterations(10));

struct InstallerWindow {
  std::unique_ptr<ui::host::Host> host;
  std::unique_ptr<ui::host::HostWindow> window;
  std::unique_ptr<InstallerApp> app;
  InstallerWindow() {
    host = std::move(*ui::host::Host::create());
    window = std::move(*open_installer_window(*host));
    app = create_installer_app(
        {}, {.program_folder = "/home/ana/.local/share/Programs/Vokari", .desktop = {}, .store = nullptr},
        host->repaint_handle());
  }
  void frame() {
    host->wait(std::chrono::milliseconds(0));
    host->prepare_fonts(1.0f);
    window->begin_frame();
    update_installer(*app, *host, *window);
    window->end_frame(kClear[0], kClear[1], kClear[2]);
  }
};

void BM_BareFrame600(benchmark::State& state) {
  testkit::BareWindow w(kWindowWidth, kWindowHeight);
  for (auto _ : state) w.frame();
}
BENCHMARK(BM_BareFrame600)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_InstallingFrame(benchmark::State& state) {
  InstallerWindow w;
  w.app->screen = InstallerScreen::Installing;
  std::uint32_t progress = 0;
  for (auto _ : state) {
    progress = (progress + 7) % 1000;  // the bar moves every frame
    w.app->progress->store(progress);
    w.frame();
  }
}
BENCHMARK(BM_InstallingFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_IdleFrames(benchmark::State& state) {
  for (auto _ : state) {
    InstallerWindow w;
    const auto opened = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> before{0}, after{0};
    std::atomic<bool> done{false};
    std::thread counter([&, wake = w.host->repaint_handle()] {
      std::this_thread::sleep_until(opened + std::chrono::seconds(1));
      before = w.window->frames_drawn();
      std::this_thread::sleep_until(opened + std::chrono::seconds(4));
      after = w.window->frames_drawn();
      done = true;
      wake();
    });
    run_installer_frames(*w.host, *w.window, *w.app, [&] { return done.load(); });
    counter.join();
    state.counters["frames"] = static_cast<double>(after - before);
  }
}
BENCHMARK(BM_IdleFrames)->Iterations(vokari::bench::iterations(1))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::installer

int main(int argc, char** argv) { return vokari::testkit::run_benchmarks_on_display(argc, argv); }
