#include "platform/input/remote_input.h"

#include <array>

namespace vokari::platform {

namespace {

// The last pixel's offset along one axis of `extent` pixels; 0 below two pixels.
std::int64_t span_of(std::int32_t extent) { return extent < 2 ? 0 : std::int64_t{extent} - 1; }

struct ExtendedKey {
  std::uint16_t scan_code;
  std::uint8_t keycode;
};

// Keys sent with the E0 prefix, as the keycodes of the X server's evdev keymap. The
// system keys (91, 92) are absent on purpose.
constexpr std::array<ExtendedKey, 17> kExtendedKeys{{
    {0x1C, 104},  // keypad Enter
    {0x1D, 105},  // right Ctrl
    {0x35, 106},  // keypad slash
    {0x37, 107},  // Print Screen
    {0x38, 108},  // right Alt
    {0x47, 110},  // Home
    {0x48, 111},  // Up
    {0x49, 112},  // Page Up
    {0x4B, 113},  // Left
    {0x4D, 114},  // Right
    {0x4F, 115},  // End
    {0x50, 116},  // Down
    {0x51, 117},  // Page Down
    {0x52, 118},  // Insert
    {0x53, 119},  // Delete
    {0x5D, 135},  // Menu
    {0x46, 127},  // Break (Ctrl + Pause)
}};

constexpr int kNotch = 120;

// Whole notches of `carried` + `amount`; the rest stays carried.
int notches(int& carried, std::int16_t amount) {
  carried += amount;
  const int whole = carried / kNotch;  // truncates toward zero: the rest keeps its sign
  carried -= whole * kNotch;
  return whole;
}

}  // namespace

DesktopPoint map_to_area(std::uint16_t x, std::uint16_t y, const ScreenRect& area) {
  const std::int64_t px = std::int64_t{x} * span_of(area.width) / 65535 + area.left;
  const std::int64_t py = std::int64_t{y} * span_of(area.height) / 65535 + area.top;
  return {static_cast<std::int32_t>(px), static_cast<std::int32_t>(py)};
}

std::optional<std::uint8_t> x_keycode(std::uint16_t scan_code, bool extended) {
  if (extended) {
    for (const ExtendedKey& k : kExtendedKeys) {
      if (k.scan_code == scan_code) return k.keycode;
    }
    return std::nullopt;
  }
  if (scan_code == 0 || scan_code > 247) return std::nullopt;  // 0 is no key; X keycodes end at 255
  return static_cast<std::uint8_t>(scan_code + 8);
}

std::vector<std::pair<std::uint8_t, int>> WheelClicks::take(std::int16_t horizontal, std::int16_t vertical) {
  std::vector<std::pair<std::uint8_t, int>> out;
  // A positive vertical amount turns the wheel away from the user (up); a positive
  // horizontal one tilts it right.
  if (const int v = notches(carried_y_, vertical); v != 0) out.emplace_back(v > 0 ? 4 : 5, v > 0 ? v : -v);
  if (const int h = notches(carried_x_, horizontal); h != 0) out.emplace_back(h > 0 ? 7 : 6, h > 0 ? h : -h);
  return out;
}

std::uint8_t x_button(proto::MouseButtonKind button) {
  switch (button) {
    case proto::MouseButtonKind::Left:
      return 1;
    case proto::MouseButtonKind::Right:
      return 3;
    default:
      return 2;
  }
}

bool is_release(const proto::RemoteInput& input) {
  if (const auto* b = std::get_if<proto::MouseButton>(&input)) return !b->pressed;
  if (const auto* k = std::get_if<proto::Key>(&input)) return !k->pressed;
  return false;
}

}  // namespace vokari::platform
