#pragma once
// The call screen: the main window's content while the user is in a call. Each frame it
// copies the shared call record once, works out its regions (top bar, stage with the
// remote screen view and the tiles, bottom bar, the sliding side panel), draws them and
// turns keys into commands and full screen.

#include <vector>

#include "src/ui/call_snapshot.h"
#include "src/ui/host/window_host.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

struct ClientApp;

// The width of the open side panel.
inline constexpr float kSidePanelWidth = 318.0f;

// The screen's regions for the screen rect R, the side panel's opening l and the stage's
// e (both 0 .. 1), with the banners ending at `banners_bottom` (none: the work area's top).
struct CallRegions {
  float xr = 0;          // the work area's right edge
  float top_bar = 0;     // T
  float bottom_bar = 0;  // B
  Rect bottom{};
  Rect work{};
  Rect stage{};
  Rect view{};  // the remote screen view (height 0 with no screen)
  Rect tiles{};
  Rect side{};
};
CallRegions call_regions(Rect screen, float l, float e, std::optional<float> banners_bottom = std::nullopt);

// Draws the call screen over the whole toolkit display; `events` are this frame's raw
// input events of the main window.
void draw_call_screen(ClientApp& app, const std::vector<host::RawEvent>& events);

}  // namespace vokari::ui
