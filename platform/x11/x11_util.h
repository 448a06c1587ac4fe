#pragma once
// Small Xlib helpers shared by the X11 input and window helpers: a connection that
// closes itself, and the facts of a top-level window (its client, title and process).

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vokari::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display (the environment's without a name). Xlib's default error handler
// ends the process, and a window can vanish between any two requests: errors are
// ignored process-wide and seen in the results of the calls instead.
DisplayPtr open_display(const std::optional<std::string>& name);

// The first error the server gave to the requests `requests` makes on `d` (Success when
// none); waits for the server to have answered them all. The connection must have been
// opened with open_display.
unsigned char first_error(Display* d, const std::function<void()>& requests);

bool has_property(Display* d, Window w, Atom property);

// The window's title: _NET_WM_NAME, else WM_NAME.
std::optional<std::string> window_title(Display* d, Window w);

// The process the window names in _NET_WM_PID.
std::optional<std::uint32_t> window_pid(Display* d, Window w);

// The first window at or below `top`, breadth first and at most three levels down, that
// the window manager manages (it carries WM_STATE); None when there is none.
Window client_in(Display* d, Window top);

// The program's own client window (process `pid`) whose title is exactly `title`; None
// when there is none.
Window find_own_window(Display* d, const std::string& title, std::uint32_t pid);

}  // namespace vokari::platform::x11
