#include "platform/input/remote_input.h"

#include <array>
#include <span>

namespace vokari::platform {

namespace {

// The last pixel's offset along one axis of `extent` pixels; 0 below two pixels.
std::int64_t span_of(std::int32_t extent) { return extent < 2 ? 0 : std::int64_t{extent} - 1; }

// The standard set-1 table: scan code to key number (the kernel's numbering; the X
// keycode is the key number + 8). 0 where a code names no key.
struct KeyNumber {
  std::uint8_t scan_code;
  std::uint8_t key;
};

// Without a prefix: 0x01 to 0x53 are their own numbers; the rest are listed.
constexpr std::array<KeyNumber, 24> kPlainKeys{{
    {0x54, 99},   // SysRq (Alt + Print Screen)
    {0x56, 86},   // the key beside left Shift on ISO keyboards
    {0x57, 87},   // F11
    {0x58, 88},   // F12
    {0x59, 117},  // keypad =
    {0x5C, 95},   // keypad Japanese comma
    {0x64, 183},  // F13 to F23
    {0x65, 184}, {0x66, 185}, {0x67, 186}, {0x68, 187}, {0x69, 188}, {0x6A, 189},
    {0x6B, 190}, {0x6C, 191}, {0x6D, 192}, {0x6E, 193}, {0x70, 93},  // Katakana / Hiragana
    {0x73, 89},                                                      // Ro
    {0x76, 194},                                                     // F24
    {0x79, 92},                                                      // Henkan
    {0x7B, 94},                                                      // Muhenkan
    {0x7D, 124},                                                     // Yen
    {0x7E, 121},                                                     // keypad comma
}};

// With the E0 prefix. The system, media and launcher keys are here as what they are; the
// injector refuses them by what they type.
constexpr std::array<KeyNumber, 40> kExtendedKeys{{
    {0x10, 165},  // previous track
    {0x19, 163},  // next track
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x20, 113},  // mute
    {0x21, 140},  // calculator
    {0x22, 164},  // play / pause
    {0x24, 166},  // stop
    {0x2E, 114},  // volume down
    {0x30, 115},  // volume up
    {0x32, 172},  // browser home
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt
    {0x46, 119},  // Break (Ctrl + Pause)
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows key
    {0x5C, 126},  // right Windows key
    {0x5D, 127},  // Menu
    {0x5E, 116},  // power
    {0x5F, 142},  // sleep
    {0x63, 143},  // wake
    {0x65, 217},  // browser search
    {0x66, 156},  // browser favourites
    {0x67, 173},  // browser refresh
    {0x68, 128},  // browser stop
    {0x69, 159},  // browser forward
    {0x6A, 158},  // browser back
    {0x6B, 157},  // my computer
    {0x6C, 155},  // mail
    {0x6D, 226},  // media select
}};

constexpr std::uint8_t key_number(std::uint16_t scan_code, bool extended) {
  if (!extended && scan_code >= 0x01 && scan_code <= 0x53) return static_cast<std::uint8_t>(scan_code);
  const std::span<const KeyNumber> table = extended ? std::span<const KeyNumber>(kExtendedKeys) : kPlainKeys;
  for (const KeyNumber& k : table) {
    if (k.scan_code == scan_code) return k.key;
  }
  return 0;
}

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
  const std::uint8_t key = key_number(scan_code, extended);
  if (key == 0) return std::nullopt;
  return static_cast<std::uint8_t>(key + 8);
}

std::vector<std::pair<std::uint8_t, int>> WheelClicks::take(std::int16_t horizontal, std::int16_t vertical) {
  std::vector<std::pair<std::uint8_t, int>> out;
  // A positive vertical amount turns the wheel away from the user (up); a positive
  // horizontal one tilts it right.
  if (const int v = notches(carried_y_, vertical); v != 0) out.emplace_back(v > 0 ? 4 : 5, v > 0 ? v : -v);
  if (const int h = notches(carried_x_, horizontal); h != 0) out.emplace_back(h > 0 ? 7 : 6, h > 0 ? h : -h);
  return out;
}

std::uint8_t x_button(PointerButton button) {
  switch (button) {
    case PointerButton::Left: return 1;
    case PointerButton::Right: return 3;
    default: return 2;
  }
}

bool is_release(const InputEvent& input) {
  if (const auto* b = std::get_if<ButtonEvent>(&input)) return !b->pressed;
  if (const auto* k = std::get_if<KeyEvent>(&input)) return !k->pressed;
  return false;
}

}  // namespace vokari::platform
