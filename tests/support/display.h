#pragma once
// The display rig of the window tests: a private X display (Xvfb -displayfd) with, when
// asked, openbox (window-manager behaviour) and xcompmgr -n (transparency); windows found
// by exact title and _NET_WM_PID; pixels read with XGetImage of the root; input through
// xdotool at point coordinates × zoom; a CLIPBOARD owner for pasting; a PNG of the screen
// (ImageMagick import) for a failed test to leave behind, in the run's folder
// (run_folder.h). Every round trip to the X server has a limit (wait_limit.h).

// The test framework (through run_folder.h) before Xlib, whose macros (None) it would meet.
#include "tests/support/run_folder.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/pulse/pulse_server.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"

namespace vokari::testkit {

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Pixel& p) {
  return out << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << ")";
}

struct WindowBox {
  int x = 0, y = 0;  // inner area's top-left on the root
  int width = 0, height = 0;
};

// Runs a program to its end with DISPLAY set; its exit status (-1 when it could not run or
// did not end within a minute).
inline int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  // xdotool's --sync and a paste can wait on the display for ever; after a minute the
  // program is killed and taken as failed, so the test fails where it stands.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for `done` (polling every 20 ms) until `limit`; whether it held.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The rig's own connections read properties of windows that other processes make and
// destroy (a client closing while its windows are searched, a paste requested by a window
// that is gone by the answer). Xlib's default answer to such a BadWindow ends the whole test
// program; on the rig's connections it is taken as "that window is gone" instead. Errors on
// any other connection go to the handler that was there before.
class RigErrors {
 public:
  static void watch(Display* d) {
    std::lock_guard lock(mutex());
    static const XErrorHandler previous_handler = XSetErrorHandler(&handle);
    previous() = previous_handler;
    watched().push_back(d);
  }
  static void unwatch(Display* d) {
    std::lock_guard lock(mutex());
    std::erase(watched(), d);
  }

 private:
  static int handle(Display* d, XErrorEvent* e) {
    XErrorHandler chain = nullptr;
    {
      std::lock_guard lock(mutex());
      const bool ours = std::find(watched().begin(), watched().end(), d) != watched().end();
      if (ours && (e->error_code == BadWindow || e->error_code == BadDrawable)) return 0;
      chain = previous();
    }
    return chain != nullptr ? chain(d, e) : 0;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Display*>& watched() {
    static std::vector<Display*> v;
    return v;
  }
  static XErrorHandler& previous() {
    static XErrorHandler h = nullptr;
    return h;
  }
};

class DisplayRig {
 public:
  struct Options {
    bool window_manager = false;
    bool compositor = false;
    bool sound = false;  // a private PulseAudio server, named in the environment
    std::string screen = "1920x1080x24";
  };

  explicit DisplayRig(Options options) : display_(options.window_manager, options.screen) {
    if (!display_.ok()) return;
    const auto limit = x_round_trip("the rig's connection");
    x_ = XOpenDisplay(display_.name().c_str());
    if (x_ != nullptr) RigErrors::watch(x_);
    // xcompmgr prints every X error of its own requests on its standard output and carries
    // on: BadWindow for windows that are gone by the time it asks about them, in bursts
    // of a hundred lines while windows come and go. They are not the test's or the
    // program's errors (those fail the test); its failure to start goes to its standard
    // error, which stays.
    if (options.compositor) compositor_ = XDisplay::spawn({"xcompmgr", "-n"}, -1, /*quiet_output=*/true);
    if (options.sound) sound_.emplace();
  }
  ~DisplayRig() {
    stop_clipboard();
    XDisplay::stop(compositor_);
    if (x_) {
      const auto limit = x_round_trip("the rig's closing");
      RigErrors::unwatch(x_);
      XCloseDisplay(x_);
    }
  }
  DisplayRig(const DisplayRig&) = delete;
  DisplayRig& operator=(const DisplayRig&) = delete;

  bool ok() const { return x_ != nullptr; }
  const std::string& name() const { return display_.name(); }
  Display* x() const { return x_; }
  // The private sound server (with `sound`), else null.
  PulseServer* sound() { return sound_ ? &*sound_ : nullptr; }

  // The screen's pixels in a rectangle of the root, 0xRRGGBB each, row by row.
  std::vector<std::uint32_t> grab(int x, int y, int w, int h) const {
    const auto limit = x_round_trip("XGetImage");
    std::vector<std::uint32_t> out;
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<std::size_t>(w * h));
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xffffff));
    XDestroyImage(image);
    return out;
  }
  Pixel pixel(int x, int y) const {
    const auto v = grab(x, y, 1, 1);
    if (v.empty()) return {};
    return {static_cast<std::uint8_t>(v[0] >> 16), static_cast<std::uint8_t>(v[0] >> 8),
            static_cast<std::uint8_t>(v[0])};
  }

  // A top-level window titled exactly `title` whose _NET_WM_PID is `pid`.
  std::optional<Window> find_window(const std::string& title, pid_t pid) const {
    const auto limit = x_round_trip("a search of the windows");
    return search(DefaultRootWindow(x_), title, pid);
  }
  std::optional<Window> wait_window(const std::string& title, pid_t pid,
                                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::optional<Window> found;
    wait_until([&] { return (found = find_window(title, pid)).has_value(); }, limit);
    return found;
  }

  WindowBox box(Window w) const {
    const auto limit = x_round_trip("XGetWindowAttributes");
    XWindowAttributes a{};
    XGetWindowAttributes(x_, w, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(x_, w, DefaultRootWindow(x_), 0, 0, &rx, &ry, &child);
    return {rx, ry, a.width, a.height};
  }

  // The window's size limits (WM_NORMAL_HINTS), when set.
  std::optional<std::pair<int, int>> min_size(Window w) const {
    const auto limit = x_round_trip("XGetWMNormalHints");
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(x_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  // Input through xdotool; coordinates in points of a window at `zoom`.
  bool click(Window w, float x_points, float y_points, float zoom = 1.0f, int button = 1) const {
    const WindowBox b = box(w);
    const int x = b.x + static_cast<int>(std::lround(x_points * zoom));
    const int y = b.y + static_cast<int>(std::lround(y_points * zoom));
    return move_pointer(x, y) && xdotool({"click", std::to_string(button)});
  }
  // xdotool's --sync waits until the pointer has left where it was: for a pointer already
  // at the point that never happens, and it gives up only after about 15 seconds. So the
  // move is sent either way, and waited for only when the pointer is elsewhere.
  bool move_pointer(int root_x, int root_y) const {
    std::vector<std::string> args{"mousemove"};
    if (pointer() != std::pair{root_x, root_y}) args.emplace_back("--sync");
    args.push_back(std::to_string(root_x));
    args.push_back(std::to_string(root_y));
    return xdotool(std::move(args));
  }
  // Where the pointer is on the root; (-1, -1) when it is on another screen.
  std::pair<int, int> pointer() const {
    const auto limit = x_round_trip("XQueryPointer");
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return {-1, -1};
    return {rx, ry};
  }
  bool type(const std::string& ascii) const { return xdotool({"type", "--delay", "20", ascii}); }
  bool key(const std::string& keysym) const { return xdotool({"key", keysym}); }
  bool resize(Window w, int width, int height) const {
    return xdotool({"windowsize", std::to_string(w), std::to_string(width), std::to_string(height)});
  }
  bool focus(Window w) const { return xdotool({"windowactivate", "--sync", std::to_string(w)}); }
  bool xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return run_program(args) == 0;
  }

  // A round trip to the X server on the rig's connection: the input xdotool gave before
  // (it waits for the server's answer before it ends) is done by the answer, and its
  // events are on their way to the windows they went to.
  void server_round_trip() const {
    const auto limit = x_round_trip("XSync on the rig's connection");
    XSync(x_, False);
  }

  // A round trip through the window manager, when one runs: a request it answers, sent now
  // (_NET_REQUEST_FRAME_EXTENTS for a window of the rig's own, answered with its
  // _NET_FRAME_EXTENTS), so what it was given before (a window mapped, a move) it has
  // handled by the answer. False when no answer comes within `limit`.
  bool window_manager_round_trip(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    Atom extents = None;
    Window probe = None;
    {
      const auto guard = x_round_trip("the window manager's probe");
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool managed =
          XGetWindowProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                             XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
          data != nullptr && items == 1;
      if (data != nullptr) XFree(data);
      if (!managed) return true;
      extents = XInternAtom(x_, "_NET_FRAME_EXTENTS", False);
      probe = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 0, 0, 10, 10, 0, 0, 0);
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = probe;
      e.xclient.message_type = XInternAtom(x_, "_NET_REQUEST_FRAME_EXTENTS", False);
      e.xclient.format = 32;
      XSendEvent(x_, DefaultRootWindow(x_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      XSync(x_, False);
    }
    const bool answered = wait_until(
        [&] {
          const auto guard = x_round_trip("_NET_FRAME_EXTENTS");
          Atom type = None;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          const bool set = XGetWindowProperty(x_, probe, extents, 0, 4, False, XA_CARDINAL, &type, &format, &items,
                                              &after, &data) == Success &&
                           data != nullptr && items == 4;
          if (data != nullptr) XFree(data);
          return set;
        },
        limit);
    const auto guard = x_round_trip("the window manager's probe ending");
    XDestroyWindow(x_, probe);
    XSync(x_, False);
    return answered;
  }

  // Asks the window to close as its close button does (WM_DELETE_WINDOW).
  void close(Window w) const {
    const auto limit = x_round_trip("a WM_DELETE_WINDOW message");
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(x_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_, w, False, NoEventMask, &e);
    XFlush(x_);
  }

  // Owns the CLIPBOARD with `text` (UTF-8) until the rig ends, the next call or another
  // owner comes; whether the display names this rig the owner. With `answer` false the owner
  // takes every request and never answers, as a program that hangs while it owns the
  // clipboard. Everything that waits for the display runs here, on the caller's thread; the
  // owner's thread only answers what has arrived and looks at its stop flag at least every
  // 20 ms, so the wait for its end is short.
  [[nodiscard]] bool own_clipboard(const std::string& text, bool answer = true) {
    stop_clipboard();
    const auto limit = x_round_trip("the clipboard owner's start");
    Display* d = XOpenDisplay(display_.name().c_str());
    if (d == nullptr) return false;
    RigErrors::watch(d);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    const bool owned = XGetSelectionOwner(d, clipboard) == w;
    const ClipboardAtoms atoms{XInternAtom(d, "UTF8_STRING", False), XInternAtom(d, "TARGETS", False)};
    clipboard_display_ = d;
    clipboard_window_ = w;
    clipboard_stop_ = false;
    clipboard_thread_ = std::thread([this, d, text, atoms, answer] { serve_clipboard(d, text, atoms, answer); });
    return owned;
  }

  // Leaves a picture of the screen at `path`.
  void save_png(const std::string& path) const { run_program({"import", "-window", "root", path}); }
  // Leaves a picture of the screen in the run's folder as "<Suite.Name>-<what>.png"; its path,
  // for the failure's message.
  std::string picture(std::string_view what) const {
    const std::string path = test_file(std::string(what) + ".png").string();
    save_png(path);
    return path;
  }
  // A picture to look at, not to explain a failure: left only when VOKARI_PICTURES names a
  // folder, there ("<Suite.Name>-<what>.png"), so a passing run leaves nothing behind.
  void keep_picture(std::string_view what) const {
    if (const char* folder = std::getenv("VOKARI_PICTURES")) {
      save_png((std::filesystem::path(folder) / (current_test_name() + "-" + std::string(what) + ".png")).string());
    }
  }

 private:
  std::optional<Window> search(Window w, const std::string& title, pid_t pid) const {
    Window root, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x_, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      if (matches(children[i], title, pid)) {
        found = children[i];
      } else {
        found = search(children[i], title, pid);
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool matches(Window w, const std::string& title, pid_t pid) const {
    Atom type;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    bool pid_ok = false;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      pid_ok = count == 1 && static_cast<pid_t>(*reinterpret_cast<long*>(data)) == pid;
      XFree(data);
    }
    if (!pid_ok) return false;
    data = nullptr;
    bool title_ok = false;
    if (XGetWindowProperty(x_, w, XInternAtom(x_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(x_, "UTF8_STRING", False), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      title_ok = std::string(reinterpret_cast<char*>(data), count) == title;
      XFree(data);
    }
    return title_ok;
  }

  struct ClipboardAtoms {
    Atom utf8, targets;
  };

  // Ends the clipboard's owner, if any: its thread first, then its connection.
  void stop_clipboard() {
    clipboard_stop_ = true;
    const auto limit = x_round_trip("the clipboard owner's end");
    if (clipboard_thread_.joinable()) clipboard_thread_.join();
    if (clipboard_display_ == nullptr) return;
    XDestroyWindow(clipboard_display_, clipboard_window_);
    RigErrors::unwatch(clipboard_display_);
    XCloseDisplay(clipboard_display_);
    clipboard_display_ = nullptr;
  }

  // The owner's loop on its own connection `d`. No call here waits for the display: events
  // are taken only once they are queued, and answers are sent without waiting for a reply
  // (an answer to a requestor that is gone comes back as a BadWindow, which RigErrors takes).
  void serve_clipboard(Display* d, const std::string& text, ClipboardAtoms atoms, bool answer) {
    while (!clipboard_stop_) {
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionClear) clipboard_stop_ = true;
        if (e.type != SelectionRequest || !answer) continue;
        const XSelectionRequestEvent& r = e.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.time = r.time;
        reply.property = r.property == None ? r.target : r.property;
        if (r.target == atoms.targets) {
          const Atom list[] = {atoms.utf8, XA_STRING, atoms.targets};
          XChangeProperty(d, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 3);
        } else if (r.target == atoms.utf8 || r.target == XA_STRING) {
          XChangeProperty(d, r.requestor, reply.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else {
          reply.property = None;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      }
      XFlush(d);
      pollfd ready{ConnectionNumber(d), POLLIN, 0};
      poll(&ready, 1, 20);
    }
  }

  XDisplay display_;
  std::optional<PulseServer> sound_;
  Display* x_ = nullptr;
  pid_t compositor_ = -1;
  Display* clipboard_display_ = nullptr;
  Window clipboard_window_ = 0;
  std::thread clipboard_thread_;
  std::atomic<bool> clipboard_stop_{false};
};

}  // namespace vokari::testkit
