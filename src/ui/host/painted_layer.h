#pragma once
// A picture painted with the toolkit's painter into a texture of its own and shown from
// there frame after frame, repainted only when what it shows changes. For large, mostly
// still drawings (ink over a shared screen) whose shapes would cost more to build and
// rasterise every frame than the whole rest of the frame.

#include <imgui.h>

#include <cstdint>
#include <functional>

namespace vokari::ui::host {

class PaintedLayer {
 public:
  PaintedLayer() = default;
  ~PaintedLayer();
  PaintedLayer(const PaintedLayer&) = delete;
  PaintedLayer& operator=(const PaintedLayer&) = delete;

  // Shows over (min, max) in points what `paint` draws into a painter covering that
  // rectangle. `paint` runs when `version` or the rectangle's size in pixels differs from
  // the last time; otherwise the kept picture is shown. Needs the window's GL context to
  // be current (inside a frame).
  // With `over` set, `paint` draws over the kept picture instead of a cleared one (when
  // the rectangle's size is unchanged).
  void draw(ImDrawList* painter, ImVec2 min, ImVec2 max, std::uint64_t version,
            const std::function<void(ImDrawList*)>& paint, bool over = false);

  // How many times the picture was painted (tests, benchmarks).
  std::uint64_t repaints() const { return repaints_; }

 private:
  unsigned texture_ = 0;
  unsigned framebuffer_ = 0;
  int width_ = 0, height_ = 0;
  std::uint64_t version_ = 0;
  bool painted_ = false;
  std::uint64_t repaints_ = 0;
};

}  // namespace vokari::ui::host
