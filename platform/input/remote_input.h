#pragma once
// Replaying another person's remote-control input on this desktop, confined to what the
// user shares, and the pure arithmetic of it: where a position over the shared picture
// lands, which key a scan code names, how wheel amounts become clicks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "src/proto/payload.h"

namespace vokari::platform {

// A rectangle of the virtual desktop, in pixels.
struct ScreenRect {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// What injected input may reach. A screen share admits the whole rectangle; a window
// share only that window: pointer input while it is the window under the point, keys
// while it has the focus. The program's own windows are never reached in either case.
struct InputScope {
  std::optional<std::uint64_t> window;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Replays one input on `area`. False when the scope refused it or the system did not
  // take it; the caller drops it either way. Releases (a button or key going up) are
  // never refused, so nothing a person pressed stays held.
  virtual bool inject_input(const proto::RemoteInput& input, const ScreenRect& area, const InputScope& scope) = 0;
};

// A pixel of the virtual desktop.
struct DesktopPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Where a position 0..65535 across `area` lands: (65535, 65535) is the area's last pixel.
DesktopPoint map_to_area(std::uint16_t x, std::uint16_t y, const ScreenRect& area);

// The X keycode of a set-1 scan code: the code + 8, and a table for the extended keys
// (arrows, the editing block, right Ctrl and Alt, keypad Enter and slash, Print Screen,
// Menu). None for a code that names no key.
std::optional<std::uint8_t> x_keycode(std::uint16_t scan_code, bool extended);

// Wheel amounts (120 per notch) as clicks of the wheel buttons 4 (up), 5 (down), 6 (left)
// and 7 (right); what does not make a whole notch is carried to the next movement on the
// same axis.
class WheelClicks {
 public:
  // (button, clicks) pairs, vertical first; none for an axis without a whole notch.
  std::vector<std::pair<std::uint8_t, int>> take(std::int16_t horizontal, std::int16_t vertical);

 private:
  int carried_x_ = 0;
  int carried_y_ = 0;
};

// The X button of a remote button: 1 left, 3 right, 2 middle.
std::uint8_t x_button(proto::MouseButtonKind button);

// Whether an input lets go of something (a button or key going up).
bool is_release(const proto::RemoteInput& input);

}  // namespace vokari::platform
