#pragma once
// A notification area played by a test on its display: it owns the tray selection, takes
// the dock request and embeds the icon in its own window.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace vokari::testkit {

class TrayManager {
 public:
  explicit TrayManager(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 64, 32, 0, 0, 0x202020);
    const Atom selection = XInternAtom(d_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(d_, selection, window_, CurrentTime);
    XMapWindow(d_, window_);
    // Announced to the root window's listeners, as an area that starts later does.
    XEvent manager{};
    manager.xclient.type = ClientMessage;
    manager.xclient.window = DefaultRootWindow(d_);
    manager.xclient.message_type = XInternAtom(d_, "MANAGER", False);
    manager.xclient.format = 32;
    manager.xclient.data.l[0] = CurrentTime;
    manager.xclient.data.l[1] = static_cast<long>(selection);
    manager.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(d_, DefaultRootWindow(d_), False, StructureNotifyMask, &manager);
    XSync(d_, False);
  }
  // As an area that ends: its connection closes, and the server hands the icons of its
  // save-set back to the root before its windows go.
  ~TrayManager() { XCloseDisplay(d_); }
  // The notification area's own window, which the icon is embedded in.
  Window window() const { return window_; }
  // The window of the first dock request within 30 s; 0 when none came.
  Window next_dock_request() {
    Window icon = 0;
    eventually(
        [&] {
          while (icon == 0 && XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == ClientMessage &&
                e.xclient.message_type == XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False) &&
                e.xclient.data.l[1] == 0) {  // SYSTEM_TRAY_REQUEST_DOCK
              icon = static_cast<Window>(e.xclient.data.l[2]);
            }
          }
          return icon != 0;
        },
        std::chrono::seconds(30));
    return icon;
  }
  std::vector<long> xembed_info(Window icon) {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    const Atom info = XInternAtom(d_, "_XEMBED_INFO", False);
    XGetWindowProperty(d_, icon, info, 0, 2, False, info, &type, &format, &count, &after, &data);
    if (data != nullptr) {
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
      XFree(data);
    }
    return out;
  }
  // The notification area gives the icon another size.
  void resize(Window icon, unsigned width, unsigned height) {
    XResizeWindow(d_, icon, width, height);
    XSync(d_, False);
  }
  // A pixel of the screen, as (r, g, b).
  std::array<int, 3> pixel(int x, int y) {
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {-1, -1, -1};
    const unsigned long v = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v & 0xff)};
  }
  // The icon's WM_NORMAL_HINTS (flags 0 when it has none).
  XSizeHints size_hints(Window icon) {
    XSizeHints hints{};
    long supplied = 0;
    if (XGetWMNormalHints(d_, icon, &hints, &supplied) == 0) hints.flags = 0;
    return hints;
  }
  void embed(Window icon) {
    XAddToSaveSet(d_, icon);
    XReparentWindow(d_, icon, window_, 0, 0);
    XMapWindow(d_, icon);
    XSync(d_, False);
  }
  // The mapped override-redirect windows on the root (menus and the like).
  std::vector<Window> shown_popups() {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d_, children[i], &a) != 0 && a.override_redirect && a.map_state == IsViewable) {
          out.push_back(children[i]);
        }
      }
      if (children != nullptr) XFree(children);
    }
    return out;
  }
  // Whether a menu shows: a mapped override-redirect window on the root.
  bool menu_shown() {
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    bool shown = false;
    if (XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d_, children[i], &a) != 0 && a.override_redirect && a.map_state == IsViewable) {
          shown = true;
        }
      }
      if (children != nullptr) XFree(children);
    }
    return shown;
  }

 private:
  Display* d_;
  Window window_ = 0;
};

}  // namespace vokari::testkit
