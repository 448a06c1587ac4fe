// Frame costs of the window against a bare GLFW + ImGui window of the same size, in one
// run on a private Xvfb (llvmpipe). Reported, not asserted:
//   BM_BareFrame / BM_HomeFrame / BM_GalleryFrame: one frame each (ratios against bare);
//   BM_HomeFrameMeterMoving / BM_SettingsAudioFrame: the home screen and the settings'
//     Audio page with the microphone meter moving;
//   BM_BareStart / BM_HostStart: window creation to the first swapped frame;
//   BM_AtlasBuild/100 and /150: the font atlas at zoom 1 and 1.5;
//   BM_IdleFrames: frames an idle foreground window draws in 2 s (counter "frames").

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/ui/bench_app.h"
#include "src/ui/app.h"
#include "src/ui/gallery.h"
#include "src/ui/home.h"
#include "src/ui/palette.h"
#include "tests/support/bare_window.h"
#include "tests/support/x_display.h"

namespace vokari::ui {
namespace {

testkit::XDisplay* g_display = nullptr;

// A bare window of the main window's size.
struct BareWindow : testkit::BareWindow {
  BareWindow() : testkit::BareWindow(1180, 740) {}
};

// Our window with an application that has no engine behind it, and device lists for the
// choosers.
struct OurWindow : bench::AppWindow {
  GalleryState gallery;
  OurWindow() {
    auto st = app.shared->lock();
    for (int i = 0; i < 4; ++i) {
      st->input_devices.push_back({"entrada" + std::to_string(i), "Micrófono " + std::to_string(i)});
      st->output_devices.push_back({"salida" + std::to_string(i), "Altavoces " + std::to_string(i)});
    }
    st->default_input_name = "Micrófono 0";
    st->default_output_name = "Altavoces 0";
  }
  void home_frame() {
    frame([&] { app_update(app, *host, *window); });
  }
  void gallery_frame() {
    app.hover.frame_dt = 1.0f / 60;
    covering_frame("galeria", 0, [&] { draw_widget_gallery(app.hover, gallery, 10); });
  }
};

void BM_BareFrame(benchmark::State& state) {
  BareWindow w;
  for (auto _ : state) w.frame();
}
BENCHMARK(BM_BareFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HomeFrame(benchmark::State& state) {
  OurWindow w;
  for (auto _ : state) w.home_frame();
}
BENCHMARK(BM_HomeFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Frames of a screen whose microphone meter moves: a new peak every frame.
void meter_frames(benchmark::State& state, std::uint8_t settings_page) {
  OurWindow w;
  w.app.settings_page = settings_page;
  std::uint32_t peak = 0;
  for (auto _ : state) {
    peak = (peak + 137) % 1000;
    w.app.mic_level->store(peak);
    w.home_frame();
  }
}

// The home screen, its meter moving.
void BM_HomeFrameMeterMoving(benchmark::State& state) { meter_frames(state, 255); }
BENCHMARK(BM_HomeFrameMeterMoving)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The settings' Audio page, its meter moving.
void BM_SettingsAudioFrame(benchmark::State& state) { meter_frames(state, 0); }
BENCHMARK(BM_SettingsAudioFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GalleryFrame(benchmark::State& state) {
  OurWindow w;
  for (auto _ : state) w.gallery_frame();
}
BENCHMARK(BM_GalleryFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareStart(benchmark::State& state) {
  for (auto _ : state) {
    BareWindow w;
    w.frame();
  }
}
BENCHMARK(BM_BareStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HostStart(benchmark::State& state) {
  for (auto _ : state) {
    OurWindow w;
    w.home_frame();
  }
}
BENCHMARK(BM_HostStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AtlasBuild(benchmark::State& state) {
  const float zoom = static_cast<float>(state.range(0)) / 100.0f;
  for (auto _ : state) {
    host::FontSet set;
    set.rebuild(zoom);
    benchmark::DoNotOptimize(set.atlas()->TexHeight);
  }
}
BENCHMARK(BM_AtlasBuild)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_IdleFrames(benchmark::State& state) {
  OurWindow w;
  for (int i = 0; i < 3; ++i) w.home_frame();
  w.window->restore_and_focus();
  for (int i = 0; i < 3; ++i) w.home_frame();
  for (auto _ : state) {
    std::atomic<std::uint64_t> before{0}, after{0};
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto end = settled + std::chrono::seconds(2);
    // Once the loop has settled, the frames of 2 s are counted; then the loop is woken
    // to end.
    std::thread waker([&, repaint = w.host->repaint_handle()] {
      std::this_thread::sleep_until(settled);
      before = w.window->frames_drawn();
      std::this_thread::sleep_until(end);
      after = w.window->frames_drawn();
      repaint();
    });
    // The loop of the client: in front and idle it waits for input.
    run_frames(*w.host, *w.window, w.app, [&] { return std::chrono::steady_clock::now() >= end; });
    waker.join();
    state.counters["frames"] = static_cast<double>(after - before);
    state.counters["in_front"] = w.app.in_front ? 1 : 0;
  }
}
BENCHMARK(BM_IdleFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vokari::ui

int main(int argc, char** argv) {
  vokari::testkit::XDisplay display(false, "1920x1080x24");
  if (!display.ok()) return 1;
  vokari::ui::g_display = &display;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
