#pragma once
// Reads texts off the screen: the program's own drawing call is run in a windowless
// toolkit context with the program's fonts, and the quads it gives are painted here from
// the font atlas as the GL renderer paints them (linear sampling at pixel centres,
// blended over the background). The screen's pixels of that box are then compared with
// the painting: a text shows when nearly all of them agree.

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include "tests/ui/frame_driver.h"
// Xlib's macros (None, Status, ...) would clash with names above: its headers come last.
#include "tests/support/display.h"

namespace vokari::ui::testkit {

struct TextMatch {
  std::size_t differing = 0;  // pixels off by more than the tolerance in some channel
  std::size_t total = 0;      // pixels of the text's box
  // At most one pixel in 40 may differ (the renderer's rounding at glyph edges).
  bool shows() const { return total > 0 && differing * 40 <= total; }
};

inline std::ostream& operator<<(std::ostream& out, const TextMatch& m) {
  return out << m.differing << " of " << m.total << " pixels differ";
}

class TextProbe {
 public:
  TextProbe() : driver_({4000, 4000}) {}

  // `f()` with the fonts it asks for baked as the program bakes them: the first call asks
  // for them (the program's font set bakes a size on the frame after it is first asked
  // for), the second one uses them.
  template <class F>
  auto with_fonts(F f) {
    driver_.make_current();
    f();
    if (driver_.fonts().rebuild_if_needed(1.0f)) {
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    return f();
  }

  // Compares the window's pixels with what `draw` paints (one or more texts drawn with
  // the program's text calls at window coordinates in points, scale 1).
  TextMatch match(const vokari::testkit::DisplayRig& rig, Window window, const std::function<void(ImDrawList*)>& draw) {
    std::vector<ImDrawVert> quads;
    with_fonts([&] {
      driver_.frame([&] {
        ImDrawList* painter = ImGui::GetWindowDrawList();
        const int before = painter->VtxBuffer.Size;
        draw(painter);
        quads.assign(painter->VtxBuffer.Data + before, painter->VtxBuffer.Data + painter->VtxBuffer.Size);
      });
    });
    TextMatch m;
    if (quads.empty()) return m;
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const ImDrawVert& v : quads) {
      x0 = std::min(x0, v.pos.x), y0 = std::min(y0, v.pos.y);
      x1 = std::max(x1, v.pos.x), y1 = std::max(y1, v.pos.y);
    }
    const int left = static_cast<int>(std::floor(x0)), top = static_cast<int>(std::floor(y0));
    const int w = static_cast<int>(std::ceil(x1)) - left, h = static_cast<int>(std::ceil(y1)) - top;
    const auto box = rig.box(window);
    const std::vector<std::uint32_t> screen = rig.grab(box.x + left, box.y + top, w, h);
    if (screen.size() != static_cast<std::size_t>(w * h)) return m;

    // The background: the box's most common colour (a line of text covers little of it).
    std::map<std::uint32_t, std::size_t> counts;
    for (std::uint32_t p : screen) ++counts[p];
    const std::uint32_t bg =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    std::vector<float> painted(static_cast<std::size_t>(w * h) * 3);
    for (int i = 0; i < w * h; ++i) {
      painted[i * 3 + 0] = static_cast<float>(bg >> 16 & 0xff);
      painted[i * 3 + 1] = static_cast<float>(bg >> 8 & 0xff);
      painted[i * 3 + 2] = static_cast<float>(bg & 0xff);
    }
    // Each glyph is a quad of four corners (top-left, top-right, bottom-right, bottom-left).
    for (std::size_t q = 0; q + 3 < quads.size(); q += 4) {
      const ImDrawVert& a = quads[q];
      const ImDrawVert& c = quads[q + 2];
      const float r = static_cast<float>(a.col & 0xff), g = static_cast<float>(a.col >> 8 & 0xff),
                  b = static_cast<float>(a.col >> 16 & 0xff), alpha = static_cast<float>(a.col >> 24 & 0xff) / 255.0f;
      for (int j = 0; j < h; ++j) {
        const float cy = static_cast<float>(top + j) + 0.5f;
        if (cy < a.pos.y || cy >= c.pos.y) continue;
        const float v = a.uv.y + (cy - a.pos.y) / (c.pos.y - a.pos.y) * (c.uv.y - a.uv.y);
        for (int i = 0; i < w; ++i) {
          const float cx = static_cast<float>(left + i) + 0.5f;
          if (cx < a.pos.x || cx >= c.pos.x) continue;
          const float u = a.uv.x + (cx - a.pos.x) / (c.pos.x - a.pos.x) * (c.uv.x - a.uv.x);
          const float k = alpha * coverage(u, v);
          float* p = &painted[static_cast<std::size_t>(j * w + i) * 3];
          p[0] = r * k + p[0] * (1 - k);
          p[1] = g * k + p[1] * (1 - k);
          p[2] = b * k + p[2] * (1 - k);
        }
      }
    }
    m.total = screen.size();
    for (std::size_t i = 0; i < screen.size(); ++i) {
      const float got[3] = {static_cast<float>(screen[i] >> 16 & 0xff), static_cast<float>(screen[i] >> 8 & 0xff),
                            static_cast<float>(screen[i] & 0xff)};
      bool off = false;
      for (int ch = 0; ch < 3; ++ch) off |= std::abs(got[ch] - painted[i * 3 + ch]) > 24.0f;
      m.differing += off;
    }
    return m;
  }

 private:
  // The atlas's alpha at (u, v), sampled linearly as GL does.
  float coverage(float u, float v) const {
    const ImGuiIO& io = ImGui::GetIO();
    const int W = io.Fonts->TexWidth, H = io.Fonts->TexHeight;
    const unsigned char* rgba = reinterpret_cast<const unsigned char*>(io.Fonts->TexPixelsRGBA32);
    const float tx = u * static_cast<float>(W) - 0.5f, ty = v * static_cast<float>(H) - 0.5f;
    const int i0 = static_cast<int>(std::floor(tx)), j0 = static_cast<int>(std::floor(ty));
    const float fx = tx - static_cast<float>(i0), fy = ty - static_cast<float>(j0);
    auto at = [&](int i, int j) {
      i = std::clamp(i, 0, W - 1), j = std::clamp(j, 0, H - 1);
      return static_cast<float>(rgba[(static_cast<std::size_t>(j) * W + i) * 4 + 3]) / 255.0f;
    };
    return (at(i0, j0) * (1 - fx) + at(i0 + 1, j0) * fx) * (1 - fy) +
           (at(i0, j0 + 1) * (1 - fx) + at(i0 + 1, j0 + 1) * fx) * fy;
  }

  FrameDriver driver_;
};

}  // namespace vokari::ui::testkit
