#pragma once
// Capture of the X screen for sharing: the root window is read with XShmGetImage into one
// shared-memory segment reused for every frame, and only when XDamage has reported a
// change since the last read; otherwise the last picture is handed out again without
// asking the server. Without MIT-SHM the screen is read with XGetImage; without XDamage
// every frame is read. One capture belongs to one thread and has its own connection.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "utils/changed_area.h"

namespace vokari::platform {

// The screen's picture: B, G, R, A bytes (alpha undefined), rows `stride` bytes apart,
// valid until the next grab. `left`, `top` place it on the desktop; `fresh` is false when
// nothing changed and the previous picture was handed out again. `changed` is where it
// differs from the picture the grab before handed out (XDamage's report; everything at
// the first read, after a new size, and without XDamage).
struct ScreenPixels {
  std::span<const uint8_t> pixels;
  uint32_t stride = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t left = 0;
  int32_t top = 0;
  bool fresh = false;
  ChangedArea changed;
};

class X11ScreenCapture {
 public:
  virtual ~X11ScreenCapture() = default;
  // The current picture of the whole screen.
  virtual std::expected<ScreenPixels, std::string> grab() = 0;
  // How many times the server was asked for the picture (tests and benchmarks read it).
  virtual uint64_t reads() const = 0;
  // Whether reads go through MIT-SHM and whether XDamage drives them.
  virtual bool shared_memory() const = 0;
  virtual bool damage_driven() const = 0;
};

// None when the display cannot be opened or its root is not a 32-bit picture.
std::unique_ptr<X11ScreenCapture> x11_screen_capture(const std::optional<std::string>& display_name = std::nullopt);

}  // namespace vokari::platform
