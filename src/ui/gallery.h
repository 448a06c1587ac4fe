#pragma once
// Every widget of the kit at fixed places, for the display tests and the benchmarks.

#include "src/ui/widgets.h"

namespace vokari::ui {

// Where the gallery puts things (points, top-left origin of the area).
namespace gallery {
inline constexpr Rect kLightButton{20, 20, 140, 56};
inline constexpr Rect kDangerIcon{160, 20, 200, 56};
inline constexpr Rect kBadge27{220, 20, 260, 56};
inline constexpr Rect kBadge9{280, 20, 320, 56};
inline constexpr Rect kSwitchOn{20, 80, 64, 104};
inline constexpr Rect kSwitchOff{80, 80, 124, 104};
inline constexpr Rect kSlider{20, 120, 190, 140};
inline constexpr Rect kSparkline{20, 160, 220, 260};
inline constexpr Rect kSelector{240, 80, 480, 112};
inline constexpr Rect kAvatar{240, 130, 300, 190};
inline constexpr Rect kTile{320, 130, 560, 300};
inline constexpr Rect kDarkButton{340, 20, 460, 56};
inline constexpr Rect kSubtleButton{480, 20, 600, 56};
}  // namespace gallery

// What the gallery's widgets hold between frames.
struct GalleryState {
  float slider = 1.0f;
  bool switch_on = true;
  std::size_t option = 0;
  LevelHistory history;
  GalleryState() {
    for (int i = 0; i < 60; ++i) history.push({1.0f, 0.5f});
  }
};

// Draws the gallery `copies` times (each copy shifted down by 320 points) into the
// current toolkit area.
void draw_widget_gallery(AnimationStore& store, GalleryState& state, int copies = 1);

}  // namespace vokari::ui
