// One remote pointer move replayed through the injector, for a screen share and for a
// window share (the window under the point looked up, the program's own windows left
// out), beside a bare XTest move with its round trip on the same display (counter
// `ratio`: injector / bare). The gate lets a person in at 500 inputs a second, so one
// input should cost well under 2 ms.

#include <benchmark/benchmark.h>

#include <X11/extensions/XTest.h>

#include <chrono>

#include "bench/smoke.h"
#include "platform/x11/x11_input.h"
#include "tests/support/x_display.h"
#include "tests/support/x_input_desk.h"

using namespace vokari;

namespace {

double now_ns() {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Desk {
  testkit::XDisplay x{true};
  testkit::XInputDesk desk{x.name()};
  std::unique_ptr<testkit::XWindow> window = desk.window("banco", 50, 50, 400, 300);
  std::shared_ptr<platform::InputInjector> injector =
      platform::x11_input_injector(platform::OwnWindows{1, {"Vokari"}}, x.name());
};

Desk& desk() {
  static Desk d;
  return d;
}

void run(benchmark::State& state, bool window_share) {
  Desk& d = desk();
  if (!d.window || !d.injector) {
    state.SkipWithError("no display");
    return;
  }
  const platform::ScreenRect area = d.desk.client_rect(*d.window);
  // The desk's window names this process.
  const platform::InputScope scope = window_share
                                         ? platform::InputScope{d.window->id(), static_cast<std::uint32_t>(getpid())}
                                         : platform::InputScope{};
  Display* bare = d.desk.display();
  double ours = 0, plain = 0;
  std::uint16_t i = 0;
  for (auto _ : state) {
    const std::uint16_t x = (++i % 2) ? 1000 : 2000;
    const double t0 = now_ns();
    d.injector->inject_input(platform::PointerMove{x, 1000}, area, scope);
    const double t1 = now_ns();
    const platform::DesktopPoint p = platform::map_to_area(x, 3000, area);
    XTestFakeMotionEvent(bare, -1, p.x, p.y, CurrentTime);
    XSync(bare, False);
    const double t2 = now_ns();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["us_per_input"] = ours / 1000.0 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / plain;
}

void BM_ScreenShareMove(benchmark::State& state) { run(state, false); }
void BM_WindowShareMove(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_ScreenShareMove)->Iterations(vokari::bench::iterations(2000));
BENCHMARK(BM_WindowShareMove)->Iterations(vokari::bench::iterations(2000));
