#pragma once
// A small X client that drags files: the source side of X drag-and-drop. It owns
// XdndSelection, talks to the window's XdndProxy (or the window itself when it has none)
// with Enter, Position, Leave and Drop, and serves the dropped list as text/uri-list.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {

class XdndSource {
 public:
  explicit XdndSource(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    const auto limit = x_round_trip("the drag source's opening");
    if (d_ == nullptr) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSync(d_, False);
  }
  ~XdndSource() {
    const auto limit = x_round_trip("the drag source's closing");
    if (d_ == nullptr) return;
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;

  bool ok() const { return d_ != nullptr; }

  // Starts a drag over `target` offering `types`.
  void enter(Window target, const std::vector<std::string>& types = {"text/uri-list"}) {
    const auto limit = x_round_trip("an XdndEnter");
    XSetSelectionOwner(d_, atom("XdndSelection"), w_, CurrentTime);
    long data[5] = {static_cast<long>(w_), 5L << 24, 0, 0, 0};
    if (types.size() > 3) {
      data[1] |= 1;
      std::vector<long> atoms;
      for (const auto& t : types) atoms.push_back(static_cast<long>(atom(t.c_str())));
      XChangeProperty(d_, w_, atom("XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    } else {
      for (std::size_t i = 0; i < types.size(); ++i) data[2 + i] = static_cast<long>(atom(types[i].c_str()));
    }
    send(target, "XdndEnter", data);
  }

  // Moves over `target` at the root position; the target's answer: accepted or not
  // (none when it did not answer; see wait_message).
  std::optional<bool> position(Window target, int root_x, int root_y) {
    long data[5] = {static_cast<long>(w_), 0, (static_cast<long>(root_x) << 16) | root_y, CurrentTime,
                    static_cast<long>(atom("XdndActionCopy"))};
    send(target, "XdndPosition", data);
    auto e = wait_message("XdndStatus");
    if (!e) return std::nullopt;
    return (e->xclient.data.l[1] & 1) != 0;
  }

  void leave(Window target) {
    const auto limit = x_round_trip("an XdndLeave");
    long data[5] = {static_cast<long>(w_), 0, 0, 0, 0};
    send(target, "XdndLeave", data);
  }

  // Drops on `target`, serves `uri_list` when asked; the target's XdndFinished: accepted
  // or not (none without an answer).
  std::optional<bool> drop(Window target, const std::string& uri_list) {
    long data[5] = {static_cast<long>(w_), 0, CurrentTime, 0, 0};
    send(target, "XdndDrop", data);
    list_ = uri_list;
    auto e = wait_message("XdndFinished");
    if (!e) return std::nullopt;
    return (e->xclient.data.l[1] & 1) != 0;
  }

  // The window messages go to: the target's XdndProxy when it names one.
  Window proxy_of(Window target) const {
    const auto limit = x_round_trip("XGetWindowProperty (XdndProxy)");
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = target;
    if (XGetWindowProperty(d_, target, atom("XdndProxy"), 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (count == 1 && format == 32) out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    return out;
  }

 private:
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  void send(Window target, const char* type, const long (&data)[5]) {
    const auto limit = x_round_trip("an Xdnd message");
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
    XSendEvent(d_, proxy_of(target), False, NoEventMask, &e);
    XFlush(d_);
  }

  // Waits for a client message of `type`, serving selection requests meanwhile. The target
  // answers every message at once: only a fault leaves it unanswered for a minute (a
  // target busy on a loaded machine may take seconds).
  std::optional<XEvent> wait_message(const char* type) {
    const Atom wanted = atom(type);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto limit = x_round_trip("an Xdnd answer's reading");
      while (XPending(d_) > 0) {
        XEvent e{};
        XNextEvent(d_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == wanted) return e;
        if (e.type == SelectionRequest) serve(e.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return std::nullopt;
  }

  void serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = 0;
    if (r.target == atom("text/uri-list")) {
      XChangeProperty(d_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list_.data()), static_cast<int>(list_.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
    XFlush(d_);
  }

  Display* d_ = nullptr;
  Window w_ = 0;
  std::string list_;
};

}  // namespace vokari::testkit
