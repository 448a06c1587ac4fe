#pragma once
// Replaying another person's remote-control input on this desktop, confined to what the
// user shares, and the pure arithmetic of it: where a position over the shared picture
// lands, which key a scan code names, how wheel amounts become clicks.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vokari::platform {

// One input to replay, as the injector knows it.
// A pointer position, 0..65535 across the shared picture.
struct PointerMove {
  std::uint16_t x = 0, y = 0;
  bool operator==(const PointerMove&) const = default;
};
enum class PointerButton : std::uint8_t { Left, Right, Middle };
struct ButtonEvent {
  PointerButton button = PointerButton::Left;
  bool pressed = false;
  bool operator==(const ButtonEvent&) const = default;
};
// Wheel amounts, 120 per notch; positive is up and right.
struct WheelTurn {
  std::int16_t dx = 0, dy = 0;
  bool operator==(const WheelTurn&) const = default;
};
// A set-1 scan code, with the E0 prefix when `extended`.
struct KeyEvent {
  std::uint16_t scan_code = 0;
  bool extended = false;
  bool pressed = false;
  bool operator==(const KeyEvent&) const = default;
};
using InputEvent = std::variant<PointerMove, ButtonEvent, WheelTurn, KeyEvent>;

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
  // The process that made the shared window (its _NET_WM_PID when the user chose it; 0
  // when it named none): a window that later has the same id but was made by another
  // process is not the shared window.
  std::uint32_t pid = 0;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Replays one input on `area`. False when the scope refused it or the system did not
  // take it; the caller drops it either way. Releases (a button or key going up) are
  // never refused, so nothing a person pressed stays held. A key is refused when it is a
  // system key (Super, power, sleep, media, volume and the like), Print Screen, SysRq or
  // Pause, when it would make one of the program's hot keys or one of the X server's own
  // Ctrl+Alt chords with the modifiers held, in a window share when another program has
  // taken the key with those modifiers for itself (a desktop's shortcut would act outside
  // the shared window), and while the injector already holds `kMaxHeldKeys` keys. An
  // injected key never repeats while held. The middle button is refused: it pastes the
  // user's selection.
  virtual bool inject_input(const InputEvent& input, const ScreenRect& area, const InputScope& scope) = 0;
  // Whether keys pressed by injection are held now.
  virtual bool holds_keys() { return false; }
  // Lets go of the held keys once they could no longer reach `scope` (the shared window
  // lost the focus, or the focus is on one of the program's own windows), so that a held
  // modifier never applies to the user's own typing; true while keys are still held.
  virtual bool release_stray_keys(const InputScope& /*scope*/) { return false; }
  // Lets go of every key and button the injector's own input device holds, as the system
  // reports it, gives the keys their repeat back, and turns Caps Lock and Num Lock back to
  // how they were before injected input first toggled them. Called whenever remote
  // control ends.
  virtual void release_all() = 0;
};

inline constexpr std::size_t kMaxHeldKeys = 32;

// A pixel of the virtual desktop.
struct DesktopPoint {
  std::int32_t x = 0, y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Where a position 0..65535 across `area` lands: (65535, 65535) is the area's last pixel.
DesktopPoint map_to_area(std::uint16_t x, std::uint16_t y, const ScreenRect& area);

// The X keycode of a set-1 scan code: the key number of the code's key (the standard set-1
// table, plain and E0-prefixed) + 8. None for a code that names no key and for the
// system keys (the Windows keys, power, sleep, wake).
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
std::uint8_t x_button(PointerButton button);

// Whether an input lets go of something (a button or key going up).
bool is_release(const InputEvent& input);

}  // namespace vokari::platform
