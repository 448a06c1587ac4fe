#pragma once
// The floating windows' record, kept by the application between frames: the windows
// themselves, the toolbar's drag and texture, and where the ink overlay goes.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "src/ui/host/window_host.h"

namespace vokari::ui {

// The ink overlay's place in points and the strokes over the user's own screen.
struct OverlayPlace {
  float x = 0, y = 0, width = 0, height = 0;
};

// The self-preview's texture "mi-pantalla" with the preview version it holds.
struct ToolbarTexture {
  std::uint32_t texture = 0;
  std::uint32_t width = 0, height = 0;
  std::uint64_t version = 0;
};

// The windows kept between frames.
struct FloatingWindows {
  std::unique_ptr<host::HostWindow> toolbar, notices, overlay;
  // The toolbar being dragged: the pointer's root point and the window's position when the
  // drag began; the point is (-1, -1) while the window manager moves it.
  std::optional<std::pair<std::pair<int, int>, std::pair<int, int>>> drag;
  // Windows that could not be opened: their bodies go inside the main window.
  bool toolbar_inside = false, notices_inside = false, overlay_inside = false;
  std::optional<ToolbarTexture> toolbar_texture;
};

}  // namespace vokari::ui
