#pragma once
// Remote-control input on X11: pointer moves, buttons, the wheel and keys replayed
// through the XTest extension on a connection of the injector's own. The window under a
// point is the child of the root that holds it (the window manager's frame); the focused
// window is the frame that holds the input focus. A window is the program's own when its
// client carries the program's process id (_NET_WM_PID) or one of its window titles; under
// the pointer, so is any window on the way down to the deepest one that carries the
// program's process id (the tray icon inside another program's notification area).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/pointer_report.h"
#include "platform/x11/desktop_shell.h"
#include "platform/input/remote_input.h"

namespace vokari::platform {

// What injected input never reaches: the program's own windows, recognised by process and
// title, and the program's hot keys.
struct OwnWindows {
  std::uint32_t pid = 0;
  std::vector<std::string> titles;
  std::vector<HotKeySpec> hot_keys = {};
  // Titles of own windows that are transparent and let the pointer through (the ink
  // overlay): a screen share shows what lies below them, so they are never blacked out.
  std::vector<std::string> see_through = {};
  // Own windows inside other programs' windows (the tray icon), blacked out as well.
  std::shared_ptr<EmbeddedWindows> embedded = nullptr;
};

// This process, the titles of the main window and its three floating windows (the ink
// overlay among them, which is never blacked out), the hot keys the program registers, and
// the windows its tray puts into the notification area.
OwnWindows program_windows(std::vector<HotKeySpec> hot_keys, std::shared_ptr<EmbeddedWindows> embedded = nullptr);

// None when the display cannot be opened or has no XTest extension.
std::shared_ptr<InputInjector> x11_input_injector(OwnWindows own,
                                                  const std::optional<std::string>& display_name = std::nullopt);

// Where the program's own mapped windows lie on the desktop now (top-level windows with
// their frames, but for the see-through ones, and the embedded ones), through a connection
// of its own; empty when the display cannot be opened. Screen shares mask these
// rectangles out of every frame.
std::function<std::vector<ScreenRect>()> x11_own_window_finder(
    OwnWindows own, const std::optional<std::string>& display_name = std::nullopt);

// The pointer and its left button through a connection of its own; none when the display
// cannot be opened.
std::shared_ptr<PointerSource> x11_pointer_source(const std::optional<std::string>& display_name = std::nullopt);

}  // namespace vokari::platform
