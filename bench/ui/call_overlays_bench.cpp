// What the call screen's overlays cost in a real window on a private Xvfb (llvmpipe),
// each beside the same frame without them. Reported, not asserted:
//   BM_StageFrame/0 and /1: a 1920×1080 window showing a 1080p screen (texture upload and
//     image), without and with 300 strokes of 4000 points (goal: ≤ 2×);
//   BM_StageFramePushOut: frames while the picture is painted anew after a push-out at
//     the 300-stroke limit (each bounded in points; goal: the window keeps its frames);
//   BM_InkBacklogFrame/0 and /1: frames while 300 strokes of 4000 points are painted, a
//     share a frame: hand-drawn, and zig-zagging from edge to edge (goal: /1 ≤ 2× /0);
//   BM_BannerFrame/0 and /1: the banner stack empty and with 16 knocks and 20 offers
//     (goal: ≤ 1.3×) while a 1080p screen shows, laid out as the call screen lays it
//     out: the banners from the top (the top bar hidden while a screen shows), within
//     their share of the height above the bottom bar (the full stack scrolls), the stage
//     below them cleared and the picture fitted into it above the bottom bar;
//   BM_BannerFrameRatio/0: the two stacks so laid out, taken in turn so that both see the
//     same load: the p50 of each, their ratio, the software rasteriser's CPU per frame of
//     each; /1: the same with the picture over the whole window under the banners (what
//     the stack itself costs over a full-size picture);
//   BM_DropHoverFrames: frames from a drag source's hover to the frame that knows it
//     (counter "frames", expected 1).

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "bench/smoke.h"
#include "bench/ui/bench_window.h"
#include "bench/ui/frame_ratio.h"
#include "platform/x11/xdnd_target.h"
#include "src/ui/annotations.h"
#include "src/ui/banners.h"
#include "src/ui/host/window_host.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "tests/support/x_display.h"

// The X headers last: their macros (None, Status) clash with names above.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "tests/support/xdnd_source.h"

namespace vokari::ui {
namespace {

testkit::XDisplay* g_display = nullptr;

// A 1920 × 1080 window; a frame may show a 1080p screen (a texture updated each time).
struct Window1080 : bench::BenchWindow {
  AnimationStore store;
  GLuint texture = 0;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(1920 * 1080 * 4, 90);

  Window1080() : BenchWindow(1920, 1080) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1920, 1080, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  }
  ~Window1080() { glDeleteTextures(1, &texture); }
  void frame(const std::function<void()>& body, bool screen) {
    store.frame_dt = 1.0f / 60;
    covering_frame("llamada", 0, [&] {
      if (screen) {
        ++pixels[0];
        glBindTexture(GL_TEXTURE_2D, texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)),
                                             {0, 0}, ImGui::GetIO().DisplaySize);
      }
      body();
    });
  }
};

// Strokes over a picture: as many as a share holds at its limit. A smoke run, which only
// shows that every case works, paints a few (the full picture takes the software renderer
// minutes on a busy machine before any case starts).
const int kStrokes = static_cast<int>(vokari::bench::arg(300, 12));

// Strokes as a hand draws them: random walks of small steps.
std::vector<engine::AnnotationStroke> hand_strokes(int count, int points) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> start(5000, 60000), step(-90, 90);
  std::vector<engine::AnnotationStroke> out(static_cast<std::size_t>(count));
  for (int s = 0; s < count; ++s) {
    auto& stroke = out[static_cast<std::size_t>(s)];
    stroke.number = static_cast<std::uint32_t>(s);
    stroke.colour = static_cast<std::uint8_t>(s);
    int x = start(random), y = start(random);
    for (int i = 0; i < points; ++i) {
      x = std::clamp(x + step(random), 0, 65535);
      y = std::clamp(y + step(random), 0, 65535);
      stroke.points.push_back(static_cast<std::uint32_t>(x) | static_cast<std::uint32_t>(y) << 16);
    }
  }
  return out;
}

void BM_StageFrame(benchmark::State& state) {
  Window1080 w;
  const auto strokes = state.range(0) ? hand_strokes(kStrokes, 4000) : std::vector<engine::AnnotationStroke>{};
  const Rect view{0, 0, 1920, 1080};
  InkLayer ink;
  auto frame = [&] { w.frame([&] { draw_annotation_layer(ink, ImGui::GetWindowDrawList(), view, strokes); }, true); };
  do frame();  // the picture is painted, a piece a frame, outside the timing
  while (ink.last_painted > 0);
  const std::uint64_t before = ink.repaints();
  for (auto _ : state) frame();
  state.counters["repaints"] = static_cast<double>(ink.repaints() - before);
}
BENCHMARK(BM_StageFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// While someone draws: a batch of three points lands on the last stroke every frame and
// is painted over the picture.
void BM_StageFrameGrowing(benchmark::State& state) {
  Window1080 w;
  auto strokes = hand_strokes(kStrokes, 3000);
  const Rect view{0, 0, 1920, 1080};
  InkLayer ink;
  auto frame = [&] { w.frame([&] { draw_annotation_layer(ink, ImGui::GetWindowDrawList(), view, strokes); }, true); };
  do frame();
  while (ink.last_painted > 0);
  const std::uint64_t before = ink.repaints();
  for (auto _ : state) {
    auto& points = strokes.back().points;
    for (int i = 0; i < 3; ++i) points.push_back(points.back() + 40);
    frame();
  }
  state.counters["repaints"] = static_cast<double>(ink.repaints() - before);
}
BENCHMARK(BM_StageFrameGrowing)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// The picture painted anew after the oldest stroke was pushed out at the limit: every
// frame of the repaint, each painting at most its share of points while the old picture
// shows. Counters: points painted in the busiest frame and frames per repaint.
void BM_StageFramePushOut(benchmark::State& state) {
  Window1080 w;
  auto strokes = hand_strokes(kStrokes, 4000);
  const auto spare = hand_strokes(kStrokes + 1, 4000);
  const Rect view{0, 0, 1920, 1080};
  InkLayer ink;
  auto frame = [&] { w.frame([&] { draw_annotation_layer(ink, ImGui::GetWindowDrawList(), view, strokes); }, true); };
  do frame();  // the first picture, outside the timing
  while (ink.last_painted > 0);
  std::size_t most = 0, frames = 0, repaints = 0, next = 0;
  for (auto _ : state) {
    if (ink.last_painted == 0) {
      state.PauseTiming();
      strokes.erase(strokes.begin());
      strokes.push_back(spare[next++ % spare.size()]);
      strokes.back().number = static_cast<std::uint32_t>(1000 + next);
      ++repaints;
      state.ResumeTiming();
    }
    frame();
    most = std::max(most, ink.last_painted);
    ++frames;
  }
  state.counters["most_points"] = static_cast<double>(most);
  state.counters["frames_per_repaint"] =
      static_cast<double>(frames) / static_cast<double>(std::max<std::size_t>(repaints, 1));
}
BENCHMARK(BM_StageFramePushOut)->Unit(benchmark::kMillisecond)->Iterations(vokari::bench::iterations(1800));

// Strokes that zig-zag from edge to edge of the picture, each point on the other side at
// a random height, as many points as `hand_strokes`. (Turning back along the same line
// costs little: the line's joins fold it to nothing. Crossing at an angle fills the
// whole segment, and the software rasteriser pays for its extent.)
std::vector<engine::AnnotationStroke> zigzag_strokes(int count, int points) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> height(0, 65535);
  std::vector<engine::AnnotationStroke> out(static_cast<std::size_t>(count));
  for (int s = 0; s < count; ++s) {
    auto& stroke = out[static_cast<std::size_t>(s)];
    stroke.number = static_cast<std::uint32_t>(s);
    stroke.colour = static_cast<std::uint8_t>(s);
    for (int i = 0; i < points; ++i) {
      const std::uint32_t x = i % 2 ? 65535 : 0;
      stroke.points.push_back(x | height(random) << 16);
    }
  }
  return out;
}

// Frames while a large list another person sent is painted, a budgeted share a frame, in
// a 1920 × 1080 window without a screen under it: /0 hand-drawn strokes, /1 strokes of
// the same point count that zig-zag from edge to edge. Counter "points": points painted
// per frame.
void BM_InkBacklogFrame(benchmark::State& state) {
  Window1080 w;
  auto strokes = state.range(0) ? zigzag_strokes(kStrokes, 4000) : hand_strokes(kStrokes, 4000);
  const Rect view{0, 0, 1920, 1080};
  InkLayer ink;
  auto frame = [&] { w.frame([&] { draw_annotation_layer(ink, ImGui::GetWindowDrawList(), view, strokes); }, false); };
  frame();
  std::size_t points = 0, frames = 0, renumbered = 0;
  for (auto _ : state) {
    if (ink.last_painted == 0) {
      // Painted whole: the list is another one, painted anew.
      state.PauseTiming();
      for (auto& s : strokes) s.number += 1000;
      ++renumbered;
      state.ResumeTiming();
    }
    frame();
    points += ink.last_painted;
    ++frames;
  }
  state.counters["points"] = static_cast<double>(points) / static_cast<double>(std::max<std::size_t>(frames, 1));
  state.counters["lists"] = static_cast<double>(renumbered);
}
BENCHMARK(BM_InkBacklogFrame)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vokari::bench::iterations(120));

// 16 knocks and 20 file offers, or none.
BannerInput banner_input(bool full) {
  static const auto knocks = [] {
    std::vector<engine::KnockEntry> out;
    for (int i = 0; i < 16; ++i) {
      engine::KnockEntry k;
      k.key[0] = static_cast<std::uint8_t>(i);
      k.name = "Persona " + std::to_string(i);
      out.push_back(k);
    }
    return out;
  }();
  static const auto offers = [] {
    std::vector<engine::PendingFileOffer> out;
    for (int i = 0; i < 20; ++i) {
      out.push_back({.sender_name = "Ana",
                     .file_name = "informe-" + std::to_string(i) + ".pdf",
                     .sender = {},
                     .size = 1'234'567,
                     .transfer_id = static_cast<std::uint32_t>(i)});
    }
    return out;
  }();
  if (!full) return {};
  return {.knocking = knocks, .file_offers = offers};
}

// A call screen frame with a screen shown: the banners, then the stage under them (the
// bottom bar's 46 points left out) cleared and the 1080p picture fitted into it; or,
// `under`, the picture over the whole window under the banners.
constexpr float kAboveBottomBar = 1080 - 46;
void banner_frame(Window1080& w, const BannerInput& in, std::vector<engine::CallCommand>& out, bool under = false) {
  if (under) {
    w.frame([&] { draw_banners(w.store, 0, 1920, 40, kAboveBottomBar, in, out); }, true);
    return;
  }
  w.frame(
      [&] {
        const float bottom = draw_banners(w.store, 0, 1920, 0, kAboveBottomBar, in, out);
        const Rect stage{0, bottom, 1920, kAboveBottomBar};
        if (stage.height() <= 2) return;
        ImDrawList* painter = ImGui::GetWindowDrawList();
        host::fill_opaque(painter, stage.left, stage.top, stage.right, stage.bottom, 0, 0, 0);
        ++w.pixels[0];
        glBindTexture(GL_TEXTURE_2D, w.texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1920, 1080, GL_RGBA, GL_UNSIGNED_BYTE, w.pixels.data());
        const Rect image = fit_image(stage, 1920, 1080);
        painter->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(w.texture)), image.min(),
                          image.max());
      },
      false);
}

void BM_BannerFrame(benchmark::State& state) {
  Window1080 w;
  std::vector<engine::CallCommand> out;
  const BannerInput in = banner_input(state.range(0) != 0);
  for (auto _ : state) banner_frame(w, in, out);
}
BENCHMARK(BM_BannerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_BannerFrameRatio(benchmark::State& state) {
  Window1080 w;
  std::vector<engine::CallCommand> out;
  const BannerInput none = banner_input(false), full = banner_input(true);
  const bool under = state.range(0) != 0;
  bench::alternate_frames(
      state, "empty", [&] { banner_frame(w, none, out, under); }, "banners",
      [&] { banner_frame(w, full, out, under); });
}
BENCHMARK(BM_BannerFrameRatio)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<4.0>);

void BM_DropHoverFrames(benchmark::State& state) {
  Window1080 w;
  auto target = platform::x11::XdndTarget::create(g_display->name(), glfwGetX11Window(w.window->glfw()),
                                                  w.host->repaint_handle());
  if (!target) {
    state.SkipWithError("no drop target");
    return;
  }
  testkit::XdndSource source(g_display->name());
  const Window main = glfwGetX11Window(w.window->glfw());
  bool hovering = false;
  for (auto _ : state) {
    source.enter(main);
    source.position(main, 100, 100);  // answered: the target knows of the hover
    int frames = 0;
    hovering = false;
    while (!hovering && frames < 100) {
      ++frames;
      w.frame([&] { hovering = (*target)->take().hovering; }, false);
    }
    state.counters["frames"] = frames;
    source.leave(main);
    while (hovering) w.frame([&] { hovering = (*target)->take().hovering; }, false);
  }
}
BENCHMARK(BM_DropHoverFrames)->Iterations(vokari::bench::iterations(20))->Unit(benchmark::kMillisecond);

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
