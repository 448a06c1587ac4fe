#pragma once
// A plain test window of one colour on the test display, mapped and managed by the
// window manager before the constructor returns.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {

class XWindow {
 public:
  XWindow(const std::string& display, const std::string& title, int width, int height, unsigned long rgb)
      : d_(XOpenDisplay(display.c_str())) {
    const auto limit = x_round_trip("a test window's opening");
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 20, 30, width, height, 0, 0, rgb);
    XStoreName(d_, w_, title.c_str());
    long pid = getpid();
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // A window mapped while the window manager is still starting may never be managed:
    // map it again until the manager has taken it (WM_STATE set). Each map is given twice
    // the time of the one before (up to 8 s): a manager that a loaded machine holds back
    // must get to finish taking a window before it is taken away again. Within the
    // opening's limit above.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    for (int passes = 25; !managed() && std::chrono::steady_clock::now() < deadline;
         passes = std::min(passes * 2, 400)) {
      XUnmapWindow(d_, w_);
      XMapWindow(d_, w_);
      XSync(d_, False);
      for (int i = 0; i < passes && !managed() && std::chrono::steady_clock::now() < deadline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~XWindow() {
    const auto limit = x_round_trip("a test window's closing");
    if (d_ == nullptr) return;
    destroy();
    XCloseDisplay(d_);
  }
  XWindow(const XWindow&) = delete;
  XWindow& operator=(const XWindow&) = delete;

  bool managed() const {
    const auto limit = x_round_trip("XGetWindowProperty (WM_STATE)");
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, w_, XInternAtom(d_, "WM_STATE", False), 0, 2, False, AnyPropertyType, &type, &format, &count,
                       &after, &data);
    if (data) XFree(data);
    return count > 0;
  }
  void fill(unsigned long rgb) {
    const auto limit = x_round_trip("a test window's fill");
    XSetWindowBackground(d_, w_, rgb);
    XClearWindow(d_, w_);
    XSync(d_, False);
  }
  void resize(int width, int height) {
    const auto limit = x_round_trip("a test window's resize");
    XResizeWindow(d_, w_, width, height);
    XSync(d_, False);
  }
  void iconify() {
    const auto limit = x_round_trip("a test window's iconify");
    XIconifyWindow(d_, w_, DefaultScreen(d_));
    XSync(d_, False);
  }
  // Destroys the window and waits until the window manager has let it go (its frame is
  // gone). Until then this connection stays open: a window made right after on a new
  // connection often gets the same id, and a manager still working through the old
  // window's events (a loaded machine) would take the new one for it; a test once saw
  // its new window held at the old one's size for 30 s.
  void destroy() {
    const auto limit = x_round_trip("a test window's destruction");
    if (w_ == 0) return;
    const Window root = DefaultRootWindow(d_);
    // The frame's end is reported to those who follow the root's children: followed
    // before the frame is looked up, so that no report is missed.
    XSelectInput(d_, root, SubstructureNotifyMask);
    const Window frame = frame_of(w_);
    XDestroyWindow(d_, w_);
    XSync(d_, False);
    w_ = 0;
    if (frame != 0 && !frame_gone(frame, std::chrono::seconds(50)))
      std::fprintf(stderr, "x_window: the window manager kept the frame of a destroyed test window for 50 s\n");
    XSelectInput(d_, root, NoEventMask);
    XSync(d_, False);
  }
  Window id() const { return w_; }
  Display* display() const { return d_; }

 private:
  // The window manager's frame around `w` (the child of the root that holds it), or 0 when
  // `w` is a child of the root itself.
  Window frame_of(Window w) const {
    Window current = w;
    for (int depth = 0; depth < 32; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d_, current, &root, &parent, &children, &count) == 0) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) return current == w ? 0 : current;
      current = parent;
    }
    return 0;
  }
  // Waits for the report that `frame` left the root (destroyed, or moved under another
  // window), at most `limit`.
  bool frame_gone(Window frame, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        if (event.type == DestroyNotify && event.xdestroywindow.window == frame) return true;
        if (event.type == ReparentNotify && event.xreparent.window == frame) return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd connection{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&connection, 1, static_cast<int>(left.count()));
    }
  }

  Display* d_;
  Window w_ = 0;
};

// Polls `done` every 20 ms for up to 30 s (what it waits for takes milliseconds).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vokari::testkit
