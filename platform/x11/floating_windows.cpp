#include "platform/x11/floating_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <string>

namespace vokari::platform {

namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

// Whether the window manager lists `feature` in _NET_SUPPORTED.
bool wm_supports(Display* d, Atom feature) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), 0, 4096, False, XA_ATOM,
                         &type, &format, &items, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < items && !found; ++i) found = atoms[i] == feature;
  }
  XFree(data);
  return found;
}

// Whether a window manager runs at all (it names its check window).
bool wm_running(Display* d) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), 0,
                                        1, False, XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                     data != nullptr && items == 1;
  if (data != nullptr) XFree(data);
  return found;
}

void send_to_wm(Display* d, Window w, Atom message, long l0, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = message;
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace

void mark_floating_window(void* display, std::uint64_t window) {
  Display* d = as_display(display);
  const Window w = static_cast<Window>(window);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  Atom states[2] = {XInternAtom(d, "_NET_WM_STATE_SKIP_TASKBAR", False), XInternAtom(d, "_NET_WM_STATE_ABOVE", False)};
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(states), 2);
  long never = 0;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&never), 1);
  XFlush(d);
}

void make_click_through(void* display, std::uint64_t window) {
  Display* d = as_display(display);
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return;
  const XserverRegion empty = XFixesCreateRegion(d, nullptr, 0);
  // The window and the frames a window manager put it in: a frame that takes the pointer
  // would keep the clicks from what lies below just as well.
  Window w = static_cast<Window>(window);
  for (int depth = 0; depth < 4 && w != None; ++depth) {
    XFixesSetWindowShapeRegion(d, w, ShapeInput, 0, 0, empty);
    Window root = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) break;
    if (children != nullptr) XFree(children);
    w = parent == root ? None : parent;
  }
  XFixesDestroyRegion(d, empty);
  XFlush(d);
}

bool compositor_running(void* display) {
  Display* d = as_display(display);
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

bool begin_window_move(void* display, std::uint64_t window, int root_x, int root_y) {
  Display* d = as_display(display);
  const Atom move = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  if (!wm_supports(d, move)) return false;
  // The press's implicit grab would keep the pointer from the window manager.
  XUngrabPointer(d, CurrentTime);
  constexpr long kMove = 8, kFirstButton = 1, kFromApplication = 1;
  send_to_wm(d, static_cast<Window>(window), move, root_x, root_y, kMove, kFirstButton, kFromApplication);
  // The manager takes the pointer, and the button's release with it: the window hears the
  // button go up now, or it would take its next click for the end of this press.
  XEvent up{};
  up.xbutton.type = ButtonRelease;
  up.xbutton.display = d;
  up.xbutton.window = static_cast<Window>(window);
  up.xbutton.root = DefaultRootWindow(d);
  up.xbutton.time = CurrentTime;
  Window child = None;
  XTranslateCoordinates(d, DefaultRootWindow(d), up.xbutton.window, root_x, root_y, &up.xbutton.x, &up.xbutton.y,
                        &child);
  up.xbutton.x_root = root_x;
  up.xbutton.y_root = root_y;
  up.xbutton.state = Button1Mask;
  up.xbutton.button = Button1;
  up.xbutton.same_screen = True;
  XSendEvent(d, up.xbutton.window, False, ButtonReleaseMask, &up);
  XFlush(d);
  return true;
}

bool pointer_on_root(void* display, int& x, int& y, bool& first_button_down) {
  Display* d = as_display(display);
  Window root = None, child = None;
  int wx = 0, wy = 0;
  unsigned int mask = 0;
  if (XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask) == 0) return false;
  first_button_down = (mask & Button1Mask) != 0;
  return true;
}

void activate_window(void* display, std::uint64_t window) {
  Display* d = as_display(display);
  const Window w = static_cast<Window>(window);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (wm_running(d) && wm_supports(d, active)) {
    // The user clicked for it: the request speaks for the user, not for the program alone.
    constexpr long kFromUser = 2;
    send_to_wm(d, w, active, kFromUser, CurrentTime, 0, 0, 0);
  } else {
    XMapRaised(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  XFlush(d);
}

}  // namespace vokari::platform
