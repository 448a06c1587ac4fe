#pragma once
// A desk for input tests on a test display: windows placed where the test wants them that
// record the presses and releases reaching them, the pointer, the focus, and a second
// XTest hand of the test's own.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/input/remote_input.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_window.h"

namespace vokari::testkit {

class XInputDesk {
 public:
  explicit XInputDesk(std::string display) : name_(std::move(display)), d_(open(name_)) {}
  ~XInputDesk() {
    const auto limit = x_round_trip("the input desk's closing");
    if (d_ == nullptr) return;
    // Nothing the test pressed stays held for the next one.
    for (unsigned int b : {1u, 2u, 3u}) XTestFakeButtonEvent(d_, b, False, CurrentTime);
    XSync(d_, False);
    XCloseDisplay(d_);
  }
  XInputDesk(const XInputDesk&) = delete;
  XInputDesk& operator=(const XInputDesk&) = delete;
  bool ok() const { return d_ != nullptr; }

  // A window recording what reaches it, its frame's corner placed at (x, y), its client
  // w x h, on top.
  std::unique_ptr<XWindow> window(const char* title, int x, int y, int w, int h) {
    auto win = std::make_unique<XWindow>(name_, title, w, h, 0x446688);
    if (!win->managed()) return nullptr;
    {
      const auto limit = x_round_trip("placing a test window");
      XSelectInput(win->display(), win->id(),
                   KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask);
      XMoveResizeWindow(win->display(), win->id(), x, y, w, h);
      XRaiseWindow(win->display(), win->id());
      XSync(win->display(), False);
    }
    const bool placed = eventually([&] {
      const platform::ScreenRect r = client_rect(*win);
      return r.left >= x && r.left < x + 10 && r.top >= y && r.top < y + 40 &&  // inside the decorations
             r.width == w && r.height == h;
    });
    return placed ? std::move(win) : nullptr;
  }

  // The client's rectangle on the desktop.
  platform::ScreenRect client_rect(const XWindow& w) {
    const auto limit = x_round_trip("XTranslateCoordinates");
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d_, w.id(), DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w.id(), &a);
    return {x, y, a.width, a.height};
  }

  platform::ScreenRect screen() {
    const auto limit = x_round_trip("XGetWindowAttributes of the root");
    XWindowAttributes a{};
    XGetWindowAttributes(d_, DefaultRootWindow(d_), &a);
    return {0, 0, a.width, a.height};
  }

  platform::DesktopPoint pointer() {
    const auto limit = x_round_trip("XQueryPointer");
    Window r, c;
    int x = 0, y = 0, wx, wy;
    unsigned int mask;
    XQueryPointer(d_, DefaultRootWindow(d_), &r, &c, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // Gives `w` the focus; false when it did not take it.
  bool focus(const XWindow& w) {
    {
      const auto limit = x_round_trip("XSetInputFocus");
      XSetInputFocus(d_, w.id(), RevertToParent, CurrentTime);
      XSync(d_, False);
    }
    return eventually([&] {
      const auto limit = x_round_trip("XGetInputFocus");
      Window f;
      int revert;
      XGetInputFocus(d_, &f, &revert);
      return f == w.id();
    });
  }

  // Moves the pointer with the test's own hand.
  void warp(platform::DesktopPoint p) {
    const auto limit = x_round_trip("an XTest motion");
    XTestFakeMotionEvent(d_, -1, p.x, p.y, CurrentTime);
    XSync(d_, False);
  }

  // A press or release (button or keycode) or a pointer motion (detail 0) that reached a
  // window.
  struct Seen {
    int type;
    unsigned int detail;
    bool operator==(const Seen&) const = default;
  };
  // What reached `w` so far, waiting until at least `count` arrived (30 s at most);
  // motions only when asked. A round trip on the window's connection comes first, so
  // whatever the server sent it before the call is among what is seen, also with
  // `count` 0 ("nothing came").
  static std::vector<Seen> wait_for(XWindow& w, std::size_t count, bool motion = false) {
    std::vector<Seen> out;
    {
      const auto limit = x_round_trip("XSync on a test window's connection");
      XSync(w.display(), False);
    }
    eventually([&] {
      const auto limit = x_round_trip("the events of a test window");
      while (XPending(w.display()) > 0) {
        XEvent e;
        XNextEvent(w.display(), &e);
        if (e.type == ButtonPress || e.type == ButtonRelease) out.push_back({e.type, e.xbutton.button});
        if (e.type == KeyPress || e.type == KeyRelease) out.push_back({e.type, e.xkey.keycode});
        if (motion && e.type == MotionNotify) out.push_back({e.type, 0});
      }
      return out.size() >= count;
    });
    return out;
  }

  // Pointer events first, then key events, each kind in its order of arrival: the window
  // manager may hold a click (to focus the window) while keys pass it.
  static std::vector<Seen> per_device(std::vector<Seen> v) {
    std::stable_partition(v.begin(), v.end(), [](const Seen& s) { return s.type != KeyPress && s.type != KeyRelease; });
    return v;
  }

  Display* display() const { return d_; }

 private:
  static Display* open(const std::string& name) {
    const auto limit = x_round_trip("the input desk's connection");
    return XOpenDisplay(name.c_str());
  }

  std::string name_;
  Display* d_;
};

}  // namespace vokari::testkit
