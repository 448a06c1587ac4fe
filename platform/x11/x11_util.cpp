/*
 * Opens X connections and reads facts about windows from their properties and the window tree.
 * Failed requests do not stop a caller: the error handler notes them for a running watch, if there
 * is one, and the helpers turn them into empty results. The watch list is shared by all
 * connections under one mutex, and first_error adds and removes its own entry. find_own_window
 * builds on the rest: it finds a client below each child of the root, then compares process and
 * title.
 */
#include "platform/x11/x11_util.h"

#include <X11/Xatom.h>

#include <deque>
#include <mutex>
#include <utility>

namespace vokari::platform::x11 {

namespace {

// The first error of the requests a caller watches, per connection: set by the handler
// while a watch runs on that connection, which is the watching thread's alone.
struct Watch {
  Display* display;
  // Errors arrive late, so one from before the watch may still be on its way. If request 41 was
  // the last one sent, the watch starts at 42 and an error carrying serial 41 is passed over.
  unsigned long first_serial;
  unsigned char error;
};
std::mutex watches_mutex;
std::deque<Watch> watches;

int ignore_x_error(Display* d, XErrorEvent* e) {
  std::lock_guard lock(watches_mutex);
  for (Watch& w : watches) {
    if (w.display == d && w.error == Success && e->serial >= w.first_serial) w.error = e->error_code;
  }
  return 0;
}

std::optional<std::string> text_property(Display* d, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 1024 bytes of text are read and a longer title is
  // cut there.
  if (XGetWindowProperty(d, w, property, 0, 256, False, type, &actual, &format, &items, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (actual == type && format == 8) out.emplace(reinterpret_cast<const char*>(data), items);
  XFree(data);
  return out;
}

}  // namespace

DisplayPtr open_display(const std::optional<std::string>& name) {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&ignore_x_error); });
  return DisplayPtr(XOpenDisplay(name ? name->c_str() : nullptr));
}

unsigned char first_error(Display* d, const std::function<void()>& requests) {
  {
    std::lock_guard lock(watches_mutex);
    watches.push_back({d, NextRequest(d), Success});
  }
  // The mutex must be free here: the handler takes it when an error arrives during these requests
  // or the sync, and would otherwise block on its own thread.
  requests();
  XSync(d, False);
  std::lock_guard lock(watches_mutex);
  unsigned char error = Success;
  for (auto it = watches.begin(); it != watches.end(); ++it) {
    if (it->display == d) {
      error = it->error;
      watches.erase(it);
      break;
    }
  }
  return error;
}

bool has_property(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for zero bytes: the type alone tells, since the server answers None for a property that
  // does not exist.
  const bool found = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                                        &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

std::optional<std::string> window_title(Display* d, Window w) {
  if (auto net = text_property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False))) {
    return net;
  }
  return text_property(d, w, XA_WM_NAME, XA_STRING);
}

std::optional<std::uint32_t> window_pid(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> out;
  if (format == 32 && items == 1) out = static_cast<std::uint32_t>(*reinterpret_cast<long*>(data));
  XFree(data);
  return out;
}

Window client_in(Display* d, Window top) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  std::deque<std::pair<Window, int>> pending{{top, 0}};
  while (!pending.empty()) {
    const auto [w, depth] = pending.front();
    pending.pop_front();
    if (has_property(d, w, wm_state)) return w;
    // With `top` at depth 0, windows at depth 3 are still tested but their children are not
    // queued.
    if (depth >= 3) continue;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) continue;
    for (unsigned int i = 0; i < count && i < 64; ++i) pending.emplace_back(children[i], depth + 1);
    if (children != nullptr) XFree(children);
  }
  return None;
}

Window find_own_window(Display* d, const std::string& title, std::uint32_t pid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    Window client = client_in(d, children[i]);
    // A child without a managed window inside is tested itself, so unmanaged windows can be found
    // too.
    if (client == None) client = children[i];
    if (window_pid(d, client) == pid && window_title(d, client) == title) found = client;
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace vokari::platform::x11
