// The call screen's costs on a private Xvfb (llvmpipe), beside an empty frame of our own
// window of the same size in the same run. Reported, not asserted:
//   BM_EmptyFrame: the window with nothing drawn (the baseline);
//   BM_CallFrame/N: the call screen with N tiles, every level history full (900 samples,
//     filled again before each frame);
//   BM_RemoteFrame: a new 1920 × 1080 frame taken from the slot, converted and uploaded
//     (p50 and p95 counters, the GL pipeline flushed);
//   BM_UploadInPlace / BM_UploadNew: the same converted frame replacing a texture of its
//     size, or as a new texture (the old one released); BM_UploadMipmaps: a new texture
//     with mipmaps built; BM_UploadRatio: the two taken in turn in one loop (their p50s
//     and ratio under the same load);
//   BM_ChatFrame/N: the Chat tab open with N lines;
//   BM_CallFrameRatio/N/G: an empty frame and the call screen with N tiles taken in turn,
//     so that both see the same load: the p50 of each, their ratio (goal ≤ 2), the CPU the
//     software rasteriser's threads spent per frame of each, and the call frame's
//     triangles, draw commands and clears; G = 0 draws the tiles without level graphs;
//   BM_ShapeFloor/N/L: an empty frame and one with N small rectangles (L = 0) or N letters
//     (L = 1) taken in turn: what the renderer charges per shape.

#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/smoke.h"
#include "bench/ui/bench_app.h"
#include "bench/ui/frame_ratio.h"
#include "src/engine/media_tasks.h"
#include "src/ui/app.h"
#include "src/ui/call_screen.h"
#include "src/ui/palette.h"
#include "src/ui/remote_view.h"
#include "src/ui/tiles.h"
#include "tests/support/display_bench.h"
#include "tests/support/x_display.h"

namespace vokari::ui {
namespace {

std::unique_ptr<engine::ScreenPicture> bars_frame(std::uint32_t w, std::uint32_t h) {
  media::I420Buffer buffer = media::I420Buffer::create(w, h, w, (w + 1) / 2, (w + 1) / 2);
  const media::I420Planes planes = buffer.planes();
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) planes.y[std::size_t{y} * w + x] = static_cast<std::uint8_t>(x * 8 / w * 30);
  }
  std::memset(planes.u.data(), 90, planes.u.size());
  std::memset(planes.v.data(), 160, planes.v.size());
  media::VideoFrame frame;
  frame.buffer = std::make_unique<media::I420Buffer>(std::move(buffer));
  return engine::screen_picture_of(std::move(frame));
}

// Our window in a call with no engine behind it.
struct CallWindow : bench::AppWindow {
  std::vector<host::RawEvent> events;

  CallWindow() : AppWindow(bench::in_call()) {}
  ~CallWindow() {
    if (app.textures) {
      for (auto& [k, t] : app.screen_textures) app.textures->release(t.texture);
    }
  }
  template <class Draw>
  void frame(Draw draw) {
    app.hover.frame_dt = 1.0f / 60;
    covering_frame("central", ImGuiWindowFlags_NoScrollWithMouse, draw);
  }
  // Each frame first fills the histories again: the frame samples the (silent) mixer into
  // them, and after a few seconds the graphs would show nothing. Without graphs, the
  // histories are emptied instead: the frame's sampling makes them anew, with nothing to
  // draw.
  void call_frame(bool graphs = true) {
    if (graphs) {
      fill_levels();
    } else {
      app.tiles.level_histories.clear();
    }
    frame([&] {
      app.call_view = app.shared->view();
      draw_call(app, events);
    });
  }
  void fill_levels() {
    for (auto& [key, h] : app.tiles.level_histories) {
      h.ring.resize(900);
      for (std::size_t k = 0; k < h.ring.size(); ++k) {
        h.ring[k] = key == 0 ? std::pair{static_cast<float>(k % 23) / 23.0f, 0.0f}
                             : std::pair{static_cast<float>(k % 37) / 37.0f, static_cast<float>(k % 11) / 11.0f};
      }
    }
  }
  // People with full level histories.
  void people(std::size_t n) {
    bench::add_people(app, n);
    fill_levels();
  }
};

void BM_EmptyFrame(benchmark::State& state) {
  CallWindow w;
  for (auto _ : state) w.frame([] {});
}
BENCHMARK(BM_EmptyFrame)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

// N tiles; the second argument 0 leaves the level histories empty (what they cost).
void BM_CallFrame(benchmark::State& state) {
  CallWindow w;
  w.people(static_cast<std::size_t>(state.range(0)) - 1);
  const bool graphs = state.range(1) != 0;
  for (auto _ : state) w.call_frame(graphs);
  if (const ImDrawData* d = ImGui::GetDrawData()) {
    state.counters["vertices"] = d->TotalVtxCount;
    state.counters["indices"] = d->TotalIdxCount;
  }
}
BENCHMARK(BM_CallFrame)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({10, 1})
    ->Args({16, 1})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::min_time<2.0>);

void BM_CallFrameRatio(benchmark::State& state) {
  CallWindow w;
  w.people(static_cast<std::size_t>(state.range(0)) - 1);
  const bool graphs = state.range(1) != 0;
  bench::alternate_frames(
      state, "empty", [&] { w.frame([] {}); }, "call", [&] { w.call_frame(graphs); });
  // What the call frame gives the renderer: triangles and draw commands (clears among them).
  if (const ImDrawData* d = ImGui::GetDrawData()) {
    int commands = 0, clears = 0;
    for (int i = 0; i < d->CmdListsCount; ++i) {
      for (const ImDrawCmd& c : d->CmdLists[i]->CmdBuffer) {
        ++commands;
        if (c.UserCallback != nullptr) ++clears;
      }
    }
    state.counters["triangles"] = d->TotalIdxCount / 3;
    state.counters["commands"] = commands;
    state.counters["clears"] = clears;
  }
}
BENCHMARK(BM_CallFrameRatio)
    ->ArgsProduct({{1, 4, 10, 16}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::min_time<2.0>);

// What the software renderer charges per shape, whatever draws it: N small rectangles
// (6 × 9 points, scattered, one draw command, a few pixels each) or N letters of text,
// taken in turn with the empty frame. The call frame's triangles are held against this.
void BM_ShapeFloor(benchmark::State& state) {
  CallWindow w;
  const int n = static_cast<int>(state.range(0));
  const bool letters = state.range(1) != 0;
  const auto shapes = [&] {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    for (int i = 0; i < n; ++i) {
      const ImVec2 p{static_cast<float>(20 + (i * 37) % 1100), static_cast<float>(20 + (i * 53) % 700)};
      if (letters) {
        painter->AddText(p, IM_COL32(200, 200, 200, 255), "a");
      } else {
        painter->AddRectFilled(p, {p.x + 6, p.y + 9}, IM_COL32(200, 200, 200, 255));
      }
    }
  };
  bench::alternate_frames(
      state, "empty", [&] { w.frame([] {}); }, "shapes", [&] { w.frame(shapes); });
  if (const ImDrawData* d = ImGui::GetDrawData()) state.counters["triangles"] = d->TotalIdxCount / 3;
}
BENCHMARK(BM_ShapeFloor)
    ->ArgsProduct({{500, 1500, 3000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Apply(vokari::bench::min_time<2.0>);

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// Take + convert + upload of a new 1080p frame, as the view does it each frame, into a
// view of the frame's own size (argument 1920: no mipmaps) or of the default window's
// (1180: shown smaller, mipmaps built).
void BM_RemoteFrame(benchmark::State& state) {
  const float view_width = static_cast<float>(state.range(0));
  const float view_height = view_width * 1080.0f / 1920.0f;
  CallWindow w;
  auto slot = std::make_shared<engine::ScreenFrameSlot>();
  engine::ParticipantRow row;
  row.key = bench::person(1);
  row.frame_slot = slot;
  std::vector<double> ms;
  w.frame([] {});
  if (!w.app.textures) w.app.textures = gl_texture_store();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(slot->mutex);
      slot->frame = bars_frame(1920, 1080);
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (auto frame = take_frame(*slot)) {
      upload_screen_frame(*w.app.textures, w.app.screen_textures, row.key, *frame, view_width, view_height,
                          w.app.screen_pixels);
    }
    glFinish();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, ms);
}
BENCHMARK(BM_RemoteFrame)->Arg(1920)->Arg(1180)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

struct UploadFixture {
  CallWindow w;
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4, 128);
  std::shared_ptr<TextureStore> store;
  UploadFixture() {
    w.frame([] {});
    store = gl_texture_store();
  }
};

void BM_UploadInPlace(benchmark::State& state) {
  UploadFixture f;
  const std::uint32_t t = f.store->create(1920, 1080, f.rgba, false);
  for (auto _ : state) {
    f.store->replace(t, 1920, 1080, f.rgba, false);
    glFinish();
  }
  f.store->release(t);
}
BENCHMARK(BM_UploadInPlace)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<1.0>);

void BM_UploadNew(benchmark::State& state) {
  UploadFixture f;
  std::uint32_t t = f.store->create(1920, 1080, f.rgba, false);
  for (auto _ : state) {
    const std::uint32_t n = f.store->create(1920, 1080, f.rgba, false);
    f.store->release(t);
    t = n;
    glFinish();
  }
  f.store->release(t);
}
BENCHMARK(BM_UploadNew)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<1.0>);

// The two uploads taken in turn, each flushed, so that both see the same load: p50 of each
// and their ratio (goal: in place ≤ 0.5× new).
void BM_UploadRatio(benchmark::State& state) {
  UploadFixture f;
  std::uint32_t in_place = f.store->create(1920, 1080, f.rgba, false);
  std::uint32_t fresh = f.store->create(1920, 1080, f.rgba, false);
  std::vector<double> a, b;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    f.store->replace(in_place, 1920, 1080, f.rgba, false);
    glFinish();
    auto t1 = std::chrono::steady_clock::now();
    const std::uint32_t n = f.store->create(1920, 1080, f.rgba, false);
    f.store->release(fresh);
    fresh = n;
    glFinish();
    auto t2 = std::chrono::steady_clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  f.store->release(in_place);
  f.store->release(fresh);
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  state.counters["in_place_p50_ms"] = a[a.size() / 2];
  state.counters["new_p50_ms"] = b[b.size() / 2];
  state.counters["ratio"] = a[a.size() / 2] / b[b.size() / 2];
}
BENCHMARK(BM_UploadRatio)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

void BM_UploadMipmaps(benchmark::State& state) {
  UploadFixture f;
  const std::uint32_t t = f.store->create(1920, 1080, f.rgba, true);
  for (auto _ : state) {
    f.store->replace(t, 1920, 1080, f.rgba, true);
    glFinish();
  }
  f.store->release(t);
}
BENCHMARK(BM_UploadMipmaps)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<1.0>);

void BM_ChatFrame(benchmark::State& state) {
  CallWindow w;
  w.people(1);
  {
    auto st = w.app.shared->lock();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      engine::ChatEntry e;
      e.author = "Persona 1";
      e.text = i % 5 == 0 ? std::string(400, 'a') + " fin" : "mensaje número " + std::to_string(i);
      e.mine = i % 3 == 0;
      st->chat.push_back(std::move(e));
    }
  }
  w.app.side_tab = 2;
  for (auto _ : state) w.call_frame();
}
BENCHMARK(BM_ChatFrame)->Arg(10)->Arg(4000)->Unit(benchmark::kMillisecond)->Apply(vokari::bench::min_time<2.0>);

}  // namespace
}  // namespace vokari::ui

int main(int argc, char** argv) { return vokari::testkit::run_benchmarks_on_display(argc, argv); }
