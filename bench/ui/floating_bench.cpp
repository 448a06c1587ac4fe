// What the floating windows cost, with the program's window in this process on a private
// Xvfb with openbox and xcompmgr, the call record written by the benchmark (a call of 8
// people in which the user shares a screen, the main window in the background behind a
// plain window). Reported, not asserted:
//   BM_BackgroundCpu/3: the process's CPU time per wall second over 10 s without and with
//     the floating windows (toolbar with its preview and notices), alternated 3 times;
//     counter "ratio" is with / without over the whole (goal: ≤ 1.5×), each pair printed;
//   BM_ToolbarOpenClose: one opening and closing of the toolbar's window (its own GL and
//     toolkit contexts) per iteration, 100 iterations; counters "x_windows_grown" (top-level
//     X windows after less before) and "open_windows" (host windows left, 1 = the main one).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "bench/smoke.h"
#include "src/ui/app.h"
#include "src/ui/palette.h"
#include "tests/ui/floating_rig.h"

namespace vokari::ui {
namespace {

using namespace std::chrono_literals;

vokari::testkit::DisplayRig* g_rig = nullptr;
std::atomic<bool> g_floating{true};

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

unsigned top_level_windows() {
  Display* d = g_rig->x();
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n);
  if (children) XFree(children);
  return n;
}

// The program's frame loop, with the floating windows left out while `g_floating` is off.
void frames(host::Host& host, host::HostWindow& window, ClientApp& app, const std::function<bool()>& stop) {
  std::optional<std::chrono::milliseconds> wait = 0ms;
  while (!stop()) {
    host.wait(wait.value_or(66ms));
    host.prepare_fonts(window.zoom());
    window.begin_frame();
    app_update(app, host, window);
    window.end_frame(kClearRed, kClearGreen, kClearBlue);
    if (g_floating) {
      app_update_floating(app, host, window);
    } else {
      close_floating_windows(app.floating);
    }
    wait = next_frame_wait(app.facts.in_front, false, app.sharing);
  }
}

struct Call {
  testkit::FloatingRig app{frames};
  std::optional<testkit::CoverWindow> cover;
  Call() {
    {
      auto st = app.shared().lock();
      st->phase = engine::CallPhase::InCall;
      for (int i = 0; i < 8; ++i) {
        engine::ParticipantRow row;
        row.name = "Persona " + std::to_string(i);
        row.key.fill(static_cast<std::uint8_t>(i + 1));
        st->participants.push_back(row);
      }
      st->knocking.push_back({.key = {}, .peer = 3, .name = "Ana"});
      st->sharing_target = 1;
    }
    cover.emplace(*g_rig, vokari::testkit::Pixel{200, 40, 160});
    cover->take_focus();
    vokari::testkit::wait_until(
        [&] { return !app.on_window([](ClientApp& a, host::Host&) { return a.facts.in_front; }); }, 20s);
    app.on_window([](ClientApp& a, host::Host&) { return a.toolbar_preview = true; });
  }
};

void BM_BackgroundCpu(benchmark::State& state) {
  Call call;
  const int pairs = static_cast<int>(state.range(0));
  // CPU per wall second over `seconds` with the floating windows on or off, after a second
  // to settle (windows opened or closed, fonts baked).
  auto measure = [&](bool floating, double seconds) {
    g_floating = floating;
    std::this_thread::sleep_for(1s);
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (cpu_seconds() - c0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double without = 0, with = 0, lowest = 1e9, highest = 0;
  for (auto _ : state) {
    for (int i = 0; i < pairs; ++i) {
      const double off = measure(false, 10);
      const double on = measure(true, 10);
      without += off;
      with += on;
      lowest = std::min(lowest, on / off);
      highest = std::max(highest, on / off);
      std::printf("pair %d: without %.4f, with %.4f CPU s/s: %.2fx\n", i + 1, off, on, on / off);
      std::fflush(stdout);
    }
  }
  state.counters["cpu_without"] = without / pairs;
  state.counters["cpu_with"] = with / pairs;
  state.counters["ratio"] = with / without;
  state.counters["ratio_lowest"] = lowest;
  state.counters["ratio_highest"] = highest;
  std::printf("with / without over %d pairs of 10 s: %.2fx (goal <= 1.5x)\n", pairs, with / without);
  g_floating = true;
}
BENCHMARK(BM_BackgroundCpu)
    ->Arg(vokari::bench::arg(3, 1))
    ->Iterations(vokari::bench::iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ToolbarOpenClose(benchmark::State& state) {
  Call call;
  g_floating = false;  // the benchmark opens and closes the toolbar itself, between frames
  std::this_thread::sleep_for(500ms);
  const unsigned before = top_level_windows();
  for (auto _ : state) {
    call.app.on_window([&](ClientApp& a, host::Host& h) {
      const auto place = toolbar_place(8, false, 1920);
      a.toolbar_wanted = place;
      a.toolbar_pos = std::pair{place.first_x, place.first_y};
      app_update_floating(a, h, call.app.main_window());
      a.toolbar_wanted.reset();
      app_update_floating(a, h, call.app.main_window());
      return 0;
    });
  }
  std::this_thread::sleep_for(1s);  // the window manager lets go of its frames
  state.counters["x_windows_grown"] = static_cast<double>(top_level_windows()) - before;
  state.counters["open_windows"] = call.app.on_window([](ClientApp&, host::Host& h) { return h.open_windows(); });
  g_floating = true;
}
BENCHMARK(BM_ToolbarOpenClose)
    ->Iterations(vokari::bench::iterations(100))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vokari::ui

int main(int argc, char** argv) {
  vokari::testkit::DisplayRig rig({.window_manager = true, .compositor = true, .sound = false});
  if (!rig.ok()) return 1;
  vokari::ui::g_rig = &rig;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
