#pragma once
// The icon a window carries for the window system (_NET_WM_ICON) read back from the X
// server, and the property a window system is given for a decoded icon, to compare them.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <vector>

#include "src/ui/host/window_icon.h"
#include "tests/support/wait_limit.h"

namespace vokari::testkit {

// A window's _NET_WM_ICON (width, height, then one ARGB value per pixel, each entry in a
// long as Xlib hands out 32-bit properties); nothing when the window has none.
inline std::optional<std::vector<unsigned long>> window_icon_property(Display* x, Window w) {
  const auto limit = x_round_trip("XGetWindowProperty (_NET_WM_ICON)");
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_ICON", False), 0, 1L << 24, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> values;
  if (type == XA_CARDINAL && format == 32 && count > 0) {
    // Xlib widens each 32-bit value with its sign: keep the 32 bits the server holds.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.emplace();
    for (unsigned long i = 0; i < count; ++i) values->push_back(longs[i] & 0xffffffffUL);
  }
  XFree(data);
  return values;
}

// The property a window system is given for `icon`: width, height, ARGB rows.
inline std::vector<unsigned long> icon_property_of(const ui::host::WindowIcon& icon) {
  std::vector<unsigned long> values{static_cast<unsigned long>(icon.width), static_cast<unsigned long>(icon.height)};
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    values.push_back((static_cast<unsigned long>(icon.rgba[i + 3]) << 24) |
                     (static_cast<unsigned long>(icon.rgba[i]) << 16) |
                     (static_cast<unsigned long>(icon.rgba[i + 1]) << 8) | icon.rgba[i + 2]);
  }
  return values;
}

}  // namespace vokari::testkit
