#include "platform/x11/x11_input.h"

#include "platform/x11/x11_util.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace vokari::platform {

namespace {

using x11::DisplayPtr;
using x11::open_display;

class X11InputInjector final : public InputInjector {
 public:
  X11InputInjector(DisplayPtr display, OwnWindows own)
      : d_(std::move(display)), root_(DefaultRootWindow(d_.get())), own_(std::move(own)) {}

  bool inject_input(const proto::RemoteInput& input, const ScreenRect& area, const InputScope& scope) override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    bool sent = false;
    if (const auto* m = std::get_if<proto::MouseMove>(&input)) {
      const DesktopPoint p = map_to_area(m->x, m->y, area);
      if (pointer_may_reach(p, area, scope)) sent = XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime) != 0;
    } else if (const auto* b = std::get_if<proto::MouseButton>(&input)) {
      if (!b->pressed || pointer_may_reach(pointer(), area, scope)) {
        sent = XTestFakeButtonEvent(d, x_button(b->button), b->pressed ? True : False, CurrentTime) != 0;
      }
    } else if (const auto* w = std::get_if<proto::Wheel>(&input)) {
      if (pointer_may_reach(pointer(), area, scope)) {
        sent = true;
        for (const auto& [button, clicks] : wheel_.take(w->dx, w->dy)) {
          for (int i = 0; i < clicks; ++i) {
            if (XTestFakeButtonEvent(d, button, True, CurrentTime) == 0) sent = false;
            if (XTestFakeButtonEvent(d, button, False, CurrentTime) == 0) sent = false;
          }
        }
      }
    } else {
      const auto& k = std::get<proto::Key>(input);
      const std::optional<std::uint8_t> keycode = x_keycode(k.scan_code, k.extended);
      if (keycode && (!k.pressed || keys_may_reach(scope))) {
        sent = XTestFakeKeyEvent(d, *keycode, k.pressed ? True : False, CurrentTime) != 0;
      }
    }
    // Every event is with the server before the next input is judged.
    XSync(d, False);
    return sent;
  }

 private:
  DesktopPoint pointer() {
    Window root_return = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_.get(), root_, &root_return, &child, &x, &y, &wx, &wy, &mask)) return {-1, -1};
    return {x, y};
  }

  // The child of the root that holds the point (a frame, or an unmanaged window); None
  // over the bare desktop.
  Window top_level_at(DesktopPoint p) {
    int x = 0, y = 0;
    Window child = None;
    if (!XTranslateCoordinates(d_.get(), root_, root_, p.x, p.y, &x, &y, &child)) return None;
    return child;
  }

  // The child of the root that contains `w`.
  Window top_level_of(Window w) {
    Window current = w;
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d_.get(), current, &root, &parent, &children, &count) == 0) return None;
      if (children != nullptr) XFree(children);
      if (current == root_) return None;
      if (parent == root || parent == None) return current;
      current = parent;
    }
    return None;
  }

  bool inside(DesktopPoint p, const ScreenRect& area) const {
    return p.x >= area.left && p.y >= area.top && std::int64_t{p.x} < std::int64_t{area.left} + area.width &&
           std::int64_t{p.y} < std::int64_t{area.top} + area.height;
  }

  bool pointer_may_reach(DesktopPoint p, const ScreenRect& area, const InputScope& scope) {
    if (!inside(p, area)) return false;
    const Window target = top_level_at(p);
    if (scope.window) return target != None && target == top_level_of(static_cast<Window>(*scope.window)) && !own(target);
    return target == None || !own(target);
  }

  bool keys_may_reach(const InputScope& scope) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_.get(), &focus, &revert);
    if (focus == None) return false;
    // With the focus following the pointer, keys go to the window under it.
    const Window target = focus == PointerRoot ? top_level_at(pointer()) : top_level_of(focus);
    if (scope.window) return target != None && target == top_level_of(static_cast<Window>(*scope.window)) && !own(target);
    return target == None || !own(target);
  }

  // Whether the top-level window, or the client inside it when it is a frame, is one of
  // ours. Finding the client costs a look through the frame's windows, so the answer is
  // remembered with the client it was found for, and used again only while that client
  // still sits in that top-level (a window manager reuses the ids of its frames). The
  // program names its windows before showing them, so the answer holds meanwhile.
  bool own(Window top) {
    if (auto it = known_.find(top); it != known_.end()) {
      if (top_level_of(it->second.client) == top) return it->second.own;
      known_.erase(it);
    }
    const Window client = x11::client_in(d_.get(), top);
    const bool ours = marked_own(top) || (client != None && client != top && marked_own(client));
    if (client != None) {
      if (known_.size() >= 1024) known_.clear();
      known_[top] = Known{client, ours};
    }
    return ours;
  }

  bool marked_own(Window w) {
    if (x11::window_pid(d_.get(), w) == own_.pid) return true;
    const std::optional<std::string> title = x11::window_title(d_.get(), w);
    return title && std::find(own_.titles.begin(), own_.titles.end(), *title) != own_.titles.end();
  }

  std::mutex mutex_;
  DisplayPtr d_;
  Window root_;
  OwnWindows own_;
  WheelClicks wheel_;
  struct Known {
    Window client;
    bool own;
  };
  std::unordered_map<Window, Known> known_;
};

class X11PointerSource final : public PointerSource {
 public:
  explicit X11PointerSource(DisplayPtr display) : d_(std::move(display)) {}
  std::optional<PointerState> read() override {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d_.get(), DefaultRootWindow(d_.get()), &root, &child, &x, &y, &wx, &wy, &mask)) {
      return std::nullopt;  // on another screen of the display
    }
    return PointerState{{x, y}, (mask & Button1Mask) != 0};
  }

 private:
  DisplayPtr d_;
};

}  // namespace

OwnWindows program_windows() {
  return {static_cast<std::uint32_t>(getpid()), {"Vokari", "Vokari anotaciones", "Vokari barra", "Vokari avisos"}};
}

std::shared_ptr<InputInjector> x11_input_injector(OwnWindows own, const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return nullptr;
  return std::make_shared<X11InputInjector>(std::move(d), std::move(own));
}

std::shared_ptr<PointerSource> x11_pointer_source(const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return nullptr;
  return std::make_shared<X11PointerSource>(std::move(d));
}

}  // namespace vokari::platform
