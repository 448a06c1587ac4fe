// Probe: which rule predicts the pixels the renderer fills for thin rectangles.
#include <GL/gl.h>
#include <imgui.h>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>
#include "bench/ui/bench_window.h"
#include "tests/support/x_display.h"

using namespace vokari::ui;

// One rounding instead of two, so the last bit can differ from a separate multiply and add; that
// difference is what the two fma flags test.
static float fmaf_(float a, float b, float c) { return std::fma(a, b, c); }

// One candidate for the renderer's arithmetic: fused or separate steps in the projection and in
// the viewport transform, and how ties round when snapping.
struct Variant {
  bool vs_fma, vp_fma, half_even;
};

// window coordinate (y-down for y) of point coordinate v
static float to_window(float v, float proj_scale, float proj_off, float vp_scale, float vp_off, Variant var) {
  const float ndc = var.vs_fma ? fmaf_(v, proj_scale, proj_off) : (v * proj_scale) + proj_off;
  return var.vp_fma ? fmaf_(ndc, vp_scale, vp_off) : ndc * vp_scale + vp_off;
}
// Gives the position in 1/256 pixel, counted from the centre of pixel 0, so the centre of pixel c
// is exactly 256 * c: 10.5 gives 2560.
static long snap(float w, Variant var) {
  const float a = (w - 0.5f) * 256.0f;
  // The two differ only on ties: 2.5 becomes 2 with lrint in the default rounding mode and 3 with
  // the floor.
  return var.half_even ? std::lrint(a) : static_cast<long>(std::floor(a + 0.5f));
}

// Draws random bars, reads the frame back and counts, for each variant and each of two edge rules,
// the pixels predicted wrongly; a count of 0 means the rule explains them all.
int main() {
  vokari::testkit::XDisplay display(false, "1920x1080x24");
  for (float zoom : {1.0f, 1.25f}) {
    bench::BenchWindow w(1180, 740);
    w.window->set_zoom(zoom);
    std::mt19937 rnd(zoom == 1.0f ? 1 : 2);
    std::vector<Variant> vars;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c) vars.push_back({a != 0, b != 0, c != 0});
    // Two counts per variant: v * 2 for bottom-in, v * 2 + 1 for top-in.
    std::vector<long> bad(vars.size() * 2, 0);
    long total = 0;
    for (int round = 0; round < 200; ++round) {
      struct Bar {
        float l, t, r, b;
      };
      std::vector<Bar> bars;
      std::vector<unsigned char> px;
      int fbw = 0, fbh = 0;
      float dsx = 0, dsy = 0;
      w.frame([&] {
        ImGuiIO& io = ImGui::GetIO();
        dsx = io.DisplaySize.x;
        dsy = io.DisplaySize.y;
        fbw = static_cast<int>(std::lround(dsx * zoom));
        fbh = static_cast<int>(std::lround(dsy * zoom));
        ImDrawList* p = ImGui::GetForegroundDrawList();
        std::uniform_real_distribution<float> u(0, 1);
        std::uniform_int_distribution<int> row(5, 250);
        // Half of a 1/256 step, so an edge this far from a centre lands on a rounding tie, where
        // the variants disagree; `e` moves it up to 0.0002 pixel to either side.
        const float near = 1.0f / 512.0f;
        auto edge = [&](int base) {
          // near a pixel centre ± 1/512 in pixels, or anywhere
          const float k = static_cast<float>(base) + 0.5f;
          const int m = static_cast<int>(u(rnd) * 3);
          const float e = (u(rnd) - 0.5f) * 4e-4f;
          const float pixel = m == 0 ? k + near + e : m == 1 ? k - near + e : k + u(rnd);
          return pixel / zoom;
        };
        // Bars stand 8 pixels apart and are at most 2.5 wide, so the 7 columns checked around one
        // never reach its neighbour; starting at 6 keeps the first column from going negative.
        for (float cx = 6; cx + 8 < dsx * zoom; cx += 8) {
          const float x = edge(static_cast<int>(cx));
          const float t = edge(row(rnd)), b = edge(row(rnd) + 260);
          bars.push_back({x - 2, t, x, b});
          p->AddRectFilled({x - 2, t}, {x, b}, IM_COL32(255, 255, 255, 255));
        }
        p->AddCallback(
            [](const ImDrawList*, const ImDrawCmd* cmd) {
              auto* out = static_cast<std::vector<unsigned char>*>(cmd->UserCallbackData);
              GLint vp[4];
              glGetIntegerv(GL_VIEWPORT, vp);
              out->assign(static_cast<std::size_t>(vp[2]) * vp[3] * 4, 0);
              glReadPixels(0, 0, vp[2], vp[3], GL_RGBA, GL_UNSIGNED_BYTE, out->data());
            },
            &px);
      });
      for (std::size_t v = 0; v < vars.size(); ++v) {
        const float ps = 2.0f / dsx, py = 2.0f / (0.0f - dsy);
        const float vx = static_cast<float>(fbw) / 2, vy = static_cast<float>(fbh) / 2;
        for (const Bar& bar : bars) {
          auto X = [&](float x) { return snap(to_window(x, ps, -1.0f, vx, vx, vars[v]), vars[v]); };
          auto Y = [&](float y) { return snap(to_window(y, py, 1.0f, -vy, vy, vars[v]), vars[v]); };
          const long l = X(bar.l), r = X(bar.r), t = Y(bar.t), b = Y(bar.b);
          const int c0 = static_cast<int>(std::floor(bar.l * zoom)) - 2;
          for (int c = c0; c < c0 + 7; ++c) {
            for (int k = 0; k < fbh; ++k) {
              // Rows are read from the bottom, hence the flip; the index needs a viewport of
              // exactly fbw by fbh.
              const bool in = px[(static_cast<std::size_t>(fbh - 1 - k) * fbw + c) * 4] > 128;
              const bool colin = l <= 256L * c && 256L * c < r;
              // The two rules part only when a snapped edge hits a centre: t = 2560 and b = 5120
              // fill rows 11 to 20 here, 10 to 19 below.
              const bool pred_a = colin && t < 256L * k && 256L * k <= b;  // top out, bottom in
              const bool pred_b = colin && t <= 256L * k && 256L * k < b;  // top in, bottom out
              if (in != pred_a) ++bad[v * 2];
              if (in != pred_b) ++bad[v * 2 + 1];
              // Each variant is checked against the same pixels, so they are counted once.
              if (v == 0) ++total;
            }
          }
        }
      }
    }
    std::printf("zoom %.2f pixels %ld\n", zoom, total);
    for (std::size_t v = 0; v < vars.size(); ++v)
      std::printf("  vs_fma %d vp_fma %d half_even %d: bottom-in %ld  top-in %ld\n", vars[v].vs_fma, vars[v].vp_fma,
                  vars[v].half_even, bad[v * 2], bad[v * 2 + 1]);
  }
}
