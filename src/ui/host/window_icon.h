#pragma once
// The main window's icon: the program's 256 px PNG, embedded in the executable, decoded
// into 8-bit RGBA rows at start. An image that does not decode gives no icon (empty), and
// the window opens without one.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vokari::ui::host {

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
  bool empty() const { return rgba.empty(); }
};

// Larger sides are refused before any pixel memory is taken: the window system carries
// the icon as one property of 32-bit values per pixel.
inline constexpr int kMaxIconSide = 512;

// The PNG bytes built into the program.
std::span<const std::uint8_t> embedded_icon_png();

// Decodes a PNG of any colour type into RGBA; the error says why it was refused.
std::expected<WindowIcon, std::string> decode_icon_png(std::span<const std::uint8_t> png);

// The icon for the window: the decoded image, or the empty icon after one log line.
WindowIcon load_window_icon(std::span<const std::uint8_t> png);

// The program's own icon, shared by all its windows and its tray icon: the embedded PNG,
// decoded once per process (empty, after one log line, when it does not decode).
const WindowIcon& program_icon();

}  // namespace vokari::ui::host
