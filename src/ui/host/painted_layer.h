#pragma once
// A picture painted with the toolkit's painter into a texture of its own and shown from
// there frame after frame. For large, mostly still drawings (ink over a shared screen)
// whose shapes would cost more to build and rasterise every frame than the whole rest of
// the frame: the owner paints into it only what changed, a piece at a time.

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

  // Paints what `paint` draws, into a painter covering (min, max) in points, over the
  // picture; with `clear` set the picture is emptied first. A rectangle of another size
  // in pixels than the picture's starts from an empty picture of the new size. Needs the
  // window's GL context to be current (inside a frame).
  void paint(ImVec2 min, ImVec2 max, const std::function<void(ImDrawList*)>& paint, bool clear);

  // Shows the picture stretched over (min, max); nothing before the first paint.
  void show(ImDrawList* painter, ImVec2 min, ImVec2 max) const;

  // How many times the picture was painted into (tests, benchmarks).
  std::uint64_t repaints() const { return repaints_; }

 private:
  unsigned texture_ = 0;
  unsigned framebuffer_ = 0;
  int width_ = 0, height_ = 0;
  std::uint64_t repaints_ = 0;
};

}  // namespace vokari::ui::host
