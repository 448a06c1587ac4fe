#pragma once
// The X11 side of the program's floating windows (toolbar, notices, ink overlay): window
// type and state before the window is mapped, click-through by an empty input shape,
// whether a compositing manager runs, the window manager's move, and activation. Each call
// works on the connection the window was made on (the window toolkit's own); failures are
// ignored.

#include <cstdint>

namespace vokari::platform {

// Before the window is mapped: a utility window (_NET_WM_WINDOW_TYPE_UTILITY) without a
// taskbar button and above the others (_NET_WM_STATE_SKIP_TASKBAR, _NET_WM_STATE_ABOVE),
// that is not given the focus when it appears (_NET_WM_USER_TIME 0).
void mark_floating_window(void* display, std::uint64_t window);

// Pointer input passes through the window to whatever lies below: an empty input shape on
// the window and on the frames a window manager has put it in (call again once it has).
void make_click_through(void* display, std::uint64_t window);

// Whether a compositing manager owns _NET_WM_CM_S<n> of the default screen: without one a
// transparent window paints black.
bool compositor_running(void* display);

// Asks the window manager to move the window with the pointer from the root point where
// the drag started (_NET_WM_MOVERESIZE); false when the manager does not offer it.
bool begin_window_move(void* display, std::uint64_t window, int root_x, int root_y);

// The pointer's position on the root window, and whether its first button is down.
bool pointer_on_root(void* display, int& x, int& y, bool& first_button_down);

// Asks the window manager to bring the window forward and give it the focus, as a click of
// the user's does (_NET_ACTIVE_WINDOW); without a manager, raises it and sets the focus.
void activate_window(void* display, std::uint64_t window);

}  // namespace vokari::platform
