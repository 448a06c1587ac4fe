#include "platform/x11/x11_input.h"

#include "platform/x11/x11_util.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace vokari::platform {

namespace {

using x11::DisplayPtr;
using x11::open_display;

// Keys a remote person never presses: the Windows keys and their kin, and the vendor keys
// (power, sleep, suspend, wake, eject, the media, volume, brightness and launcher keys,
// and the server's own actions).
bool is_system_keysym(KeySym sym) {
  switch (sym) {
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_Terminate_Server:
    // Print Screen (SysRq with Alt) takes a picture of the whole screen that a paste would
    // then put into the shared window; Pause (Break with Ctrl) is the desktop's too.
    case XK_Print:
    case XK_Sys_Req:
    case XK_Pause:
    case XK_Break: return true;
    default: return sym >= 0x1008FE00 && sym <= 0x1008FFFF;
  }
}

// Keys that with Ctrl+Alt are the X server's: the console switches on the function keys,
// the server's end on Backspace, and the video modes and grab breaks on the keypad.
bool is_server_chord_key(KeySym sym) {
  return (sym >= XK_F1 && sym <= XK_F35) || sym == XK_BackSpace || sym == XK_KP_Add || sym == XK_KP_Subtract ||
         sym == XK_KP_Multiply || sym == XK_KP_Divide;
}

unsigned int x_modifiers(std::uint8_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kModControl) mask |= ControlMask;
  if (modifiers & kModShift) mask |= ShiftMask;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  return mask;
}

// The program's own top-level windows among the children of the root.
class OwnTopLevels {
 public:
  OwnTopLevels(Display* d, OwnWindows own) : d_(d), root_(DefaultRootWindow(d)), own_(std::move(own)) {}

  // The child of the root that contains `w`.
  Window top_level_of(Window w) {
    Window current = w;
    for (int depth = 0; depth < 64; ++depth) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(d_, current, &root, &parent, &children, &count) == 0) return None;
      if (children != nullptr) XFree(children);
      if (current == root_) return None;
      if (parent == root || parent == None) return current;
      current = parent;
    }
    return None;
  }

  // Whether the top-level window, or the client inside it when it is a frame, is one of
  // ours. Finding the client costs a look through the frame's windows, so the answer is
  // remembered with the client it was found for, and used again only while that client
  // still sits in that top-level (a window manager reuses the ids of its frames). The
  // program names its windows before showing them, so the answer holds meanwhile.
  bool own(Window top) { return judge(top).own; }

  // Whether the top-level window is one of ours that lets what lies below show through.
  bool see_through(Window top) { return judge(top).see_through; }

  // Whether `w` carries the program's process id.
  bool carries_pid(Window w) { return x11::window_pid(d_, w) == own_.pid; }

  // The client found in the top-level window when it was last judged; None when unknown.
  Window judged_client(Window top) const {
    const auto it = known_.find(top);
    return it != known_.end() ? it->second.client : None;
  }

  const OwnWindows& windows() const { return own_; }

 private:
  struct Judged {
    bool own = false;
    bool see_through = false;
  };

  Judged judge(Window top) {
    if (auto it = known_.find(top); it != known_.end()) {
      if (top_level_of(it->second.client) == top) return it->second.judged;
      known_.erase(it);
    }
    const Window client = x11::client_in(d_, top);
    Judged judged = marked(top);
    if (client != None && client != top) {
      const Judged inner = marked(client);
      judged.own = judged.own || inner.own;
      judged.see_through = judged.see_through || inner.see_through;
    }
    if (client != None) {
      if (known_.size() >= 1024) known_.clear();
      known_[top] = Known{client, judged};
    }
    return judged;
  }

  Judged marked(Window w) {
    const std::optional<std::string> title = x11::window_title(d_, w);
    auto listed = [&](const std::vector<std::string>& titles) {
      return title && std::find(titles.begin(), titles.end(), *title) != titles.end();
    };
    const bool own = carries_pid(w) || listed(own_.titles);
    return {own, own && listed(own_.see_through)};
  }

  Display* d_;
  Window root_;
  OwnWindows own_;
  struct Known {
    Window client;
    Judged judged;
  };
  std::unordered_map<Window, Known> known_;
};

class X11InputInjector final : public InputInjector {
 public:
  X11InputInjector(DisplayPtr display, OwnWindows own)
      : d_(std::move(display)), root_(DefaultRootWindow(d_.get())), own_(own), own_windows_(d_.get(), std::move(own)) {}

  ~X11InputInjector() override { release_all(); }

  bool inject_input(const InputEvent& input, const ScreenRect& area, const InputScope& scope) override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    // The shared window lost the focus while keys were held (or the focus is on one of the
    // program's own windows): they go up before anything else, so none of them reaches the
    // window that has the focus now.
    if (!held_keys_.empty() && !keys_may_reach(scope)) release_held_keys();
    bool sent = false;
    if (const auto* m = std::get_if<PointerMove>(&input)) {
      const DesktopPoint p = map_to_area(m->x, m->y, area);
      if (pointer_may_reach(p, area, scope)) sent = XTestFakeMotionEvent(d, -1, p.x, p.y, CurrentTime) != 0;
    } else if (const auto* b = std::get_if<ButtonEvent>(&input)) {
      const std::uint8_t button = x_button(b->button);
      // The middle button pastes the user's selection (whatever the user last marked in
      // any program) where the peer sees it.
      const bool pastes = b->button == PointerButton::Middle;
      if (!b->pressed || (!pastes && pointer_may_reach(pointer(), area, scope))) {
        sent = XTestFakeButtonEvent(d, button, b->pressed ? True : False, CurrentTime) != 0;
        if (b->pressed)
          held_buttons_.insert(button);
        else
          held_buttons_.erase(button);
      }
    } else if (const auto* w = std::get_if<WheelTurn>(&input)) {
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
      const auto& k = std::get<KeyEvent>(input);
      if (const std::optional<std::uint8_t> keycode = x_keycode(k.scan_code, k.extended)) {
        sent = k.pressed ? press_key(*keycode, scope) : release_key(*keycode);
      }
    }
    // Every event is with the server before the next input is judged.
    XSync(d, False);
    return sent;
  }

  void release_all() override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    // What the server holds down, not only what was pressed here: a release of a key or
    // button this device does not hold is dropped by the server.
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (int code = 8; code < 256; ++code) {
      if ((keys[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(d, static_cast<unsigned>(code), False, CurrentTime);
    }
    release_held_keys();
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, root_, &root, &child, &x, &y, &wx, &wy, &mask);
    for (unsigned int button = 1; button <= 5; ++button) {
      if ((mask & (Button1Mask << (button - 1))) != 0 || held_buttons_.contains(static_cast<std::uint8_t>(button))) {
        XTestFakeButtonEvent(d, button, False, CurrentTime);
      }
    }
    held_buttons_.clear();
    // The lock keys injected input toggled go back to how they were before.
    for (const auto& [mask, locked] : locks_before_) XkbLockModifiers(d, XkbUseCoreKbd, mask, locked ? mask : 0);
    locks_before_.clear();
    XSync(d, False);
  }

  bool holds_keys() override {
    std::lock_guard lock(mutex_);
    return !held_keys_.empty();
  }

  bool release_stray_keys(const InputScope& scope) override {
    std::lock_guard lock(mutex_);
    if (!held_keys_.empty() && !keys_may_reach(scope)) {
      release_held_keys();
      XSync(d_.get(), False);
    }
    return !held_keys_.empty();
  }

 private:
  void release_held_keys() {
    for (const auto& [code, repeated] : held_keys_) {
      XTestFakeKeyEvent(d_.get(), code, False, CurrentTime);
      set_repeat(code, repeated);
    }
    held_keys_.clear();
  }

  bool press_key(std::uint8_t keycode, const InputScope& scope) {
    Display* d = d_.get();
    const bool again = held_keys_.contains(keycode);
    if (!again && held_keys_.size() >= kMaxHeldKeys) return false;
    if (!key_allowed(keycode) || !keys_may_reach(scope)) return false;
    if (scope.window && !again && taken_by_another_client(keycode)) return false;
    remember_lock(keycode);
    if (!again) {
      // The key must not repeat while held: a repeat would go on typing into whatever
      // window takes the focus, and would form chords with modifiers pressed after it.
      XKeyboardState state{};
      XGetKeyboardControl(d, &state);
      const bool repeated = ((state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1) != 0;
      set_repeat(keycode, false);
      held_keys_.emplace(keycode, repeated);
    }
    return XTestFakeKeyEvent(d, keycode, True, CurrentTime) != 0;
  }

  bool release_key(std::uint8_t keycode) {
    const bool sent = XTestFakeKeyEvent(d_.get(), keycode, False, CurrentTime) != 0;
    if (auto it = held_keys_.find(keycode); it != held_keys_.end()) {
      set_repeat(keycode, it->second);
      held_keys_.erase(it);
    }
    return sent;
  }

  // The modifiers the server matches passive grabs against now: the core state, locks
  // included.
  unsigned int grab_modifiers() {
    XkbStateRec state{};
    if (XkbGetState(d_.get(), XkbUseCoreKbd, &state) != Success) return 0;
    return state.compat_state;
  }

  // Whether another client holds a passive grab of `keycode` with the modifiers in effect
  // (a desktop's shortcut, which takes the key whatever window has the focus): our own
  // grab of the same combination on the root is refused with BadAccess then, and is let
  // go again at once otherwise.
  bool taken_by_another_client(std::uint8_t keycode) {
    Display* d = d_.get();
    const unsigned int mods = grab_modifiers();
    const unsigned char error =
        x11::first_error(d, [&] { XGrabKey(d, keycode, mods, root_, False, GrabModeAsync, GrabModeAsync); });
    if (error == Success) {
      XUngrabKey(d, keycode, mods, root_);
      return false;
    }
    return true;
  }

  // Before injected input first toggles Caps Lock or Num Lock, how the lock stands, to be
  // put back when control ends.
  void remember_lock(std::uint8_t keycode) {
    Display* d = d_.get();
    const KeySym sym = XkbKeycodeToKeysym(d, keycode, 0, 0);
    if (sym != XK_Caps_Lock && sym != XK_Num_Lock && sym != XK_Shift_Lock) return;
    const unsigned int mask = XkbKeysymToModifiers(d, sym);
    if (mask == 0 || locks_before_.contains(mask)) return;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return;
    locks_before_.emplace(mask, (state.locked_mods & mask) != 0);
  }

  void set_repeat(std::uint8_t keycode, bool on) {
    XKeyboardControl control{};
    control.key = keycode;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(d_.get(), KBKey | KBAutoRepeatMode, &control);
  }

  // Whether a press of `keycode` may be injected with the modifiers the server holds now:
  // never a key that types nothing, a system key, one of the program's hot keys, or one
  // of the server's own Ctrl+Alt chords.
  bool key_allowed(std::uint8_t keycode) {
    Display* d = d_.get();
    const KeySym sym = XkbKeycodeToKeysym(d, keycode, 0, 0);
    if (sym == NoSymbol || is_system_keysym(sym)) return false;
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return false;
    const unsigned int mods = state.mods;
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    for (const HotKeySpec& hot : own_.hot_keys) {
      const unsigned int needed = x_modifiers(hot.modifiers);
      if ((mods & needed) == needed && lower == hot.keysym) return false;
    }
    const unsigned int ctrl_alt = ControlMask | Mod1Mask;
    if ((mods & ctrl_alt) == ctrl_alt && is_server_chord_key(sym)) return false;
    return true;
  }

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

  bool inside(DesktopPoint p, const ScreenRect& area) const {
    return p.x >= area.left && p.y >= area.top && std::int64_t{p.x} < std::int64_t{area.left} + area.width &&
           std::int64_t{p.y} < std::int64_t{area.top} + area.height;
  }

  bool pointer_may_reach(DesktopPoint p, const ScreenRect& area, const InputScope& scope) {
    if (!inside(p, area)) return false;
    const Window target = top_level_at(p);
    return may_reach(target, scope) && !own_inside(target, p);
  }

  // Whether a window of the program's own lies at `p` inside the top-level `top` (another
  // program's window): the deepest windows that hold the point, one level after the
  // other, carry the program's process id. The top-level was judged just before, so its
  // client needs no second look.
  bool own_inside(Window top, DesktopPoint p) {
    const Window judged = own_windows_.judged_client(top);
    Window w = top;
    for (int depth = 0; depth < 16 && w != None; ++depth) {
      int x = 0, y = 0;
      Window child = None;
      if (!XTranslateCoordinates(d_.get(), root_, w, p.x, p.y, &x, &y, &child) || child == None) return false;
      if (child != judged && own_windows_.carries_pid(child)) return true;
      w = child;
    }
    return false;
  }

  // Whether input may reach the top-level `target` under `scope`.
  bool may_reach(Window target, const InputScope& scope) {
    if (!scope.window) return target == None || !own_windows_.own(target);
    const Window shared = static_cast<Window>(*scope.window);
    return target != None && target == own_windows_.top_level_of(shared) && !own_windows_.own(target) &&
           made_by(shared, scope.pid);
  }

  // Whether the window `w` (a client, or the frame around one) is still the one made by
  // process `pid`: a window id is used again after its window closes.
  bool made_by(Window w, std::uint32_t pid) {
    if (const std::optional<std::uint32_t> named = x11::window_pid(d_.get(), w)) return *named == pid;
    const Window client = x11::client_in(d_.get(), w);
    return client != None && client != w ? x11::window_pid(d_.get(), client).value_or(0) == pid : pid == 0;
  }

  bool keys_may_reach(const InputScope& scope) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_.get(), &focus, &revert);
    if (focus == None) return false;
    // With the focus following the pointer, keys go to the window under it.
    const Window target = focus == PointerRoot ? top_level_at(pointer()) : own_windows_.top_level_of(focus);
    return may_reach(target, scope);
  }

  std::mutex mutex_;
  DisplayPtr d_;
  Window root_;
  OwnWindows own_;
  OwnTopLevels own_windows_;
  WheelClicks wheel_;
  // Keys pressed here and not yet released, with whether they repeated before.
  std::map<std::uint8_t, bool> held_keys_;
  std::set<std::uint8_t> held_buttons_;
  // Per lock modifier injected input toggled, whether it was locked before.
  std::map<unsigned int, bool> locks_before_;
};

// Where the program's own mapped top-level windows lie, on a connection of its own.
class X11OwnWindowFinder {
 public:
  X11OwnWindowFinder(DisplayPtr display, OwnWindows own) : d_(std::move(display)), tops_(d_.get(), std::move(own)) {}

  std::vector<ScreenRect> mapped() {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return {};
    std::vector<ScreenRect> out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (!tops_.own(children[i]) || tops_.see_through(children[i])) continue;
      out.push_back({a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width});
    }
    if (children != nullptr) XFree(children);
    if (const auto& embedded = tops_.windows().embedded) {
      for (const std::uint64_t id : embedded->list()) {
        const Window w = static_cast<Window>(id);
        XWindowAttributes a{};
        int x = 0, y = 0;
        Window child = None;
        if (XGetWindowAttributes(d, w, &a) == 0 || a.map_state != IsViewable) continue;
        if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) continue;
        out.push_back({x, y, a.width, a.height});
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  DisplayPtr d_;
  OwnTopLevels tops_;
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

OwnWindows program_windows(std::vector<HotKeySpec> hot_keys, std::shared_ptr<EmbeddedWindows> embedded) {
  return {static_cast<std::uint32_t>(getpid()),
          {"Vokari", "Vokari anotaciones", "Vokari barra", "Vokari avisos"},
          std::move(hot_keys),
          {"Vokari anotaciones"},
          std::move(embedded)};
}

std::shared_ptr<InputInjector> x11_input_injector(OwnWindows own, const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) return nullptr;
  return std::make_shared<X11InputInjector>(std::move(d), std::move(own));
}

std::function<std::vector<ScreenRect>()> x11_own_window_finder(OwnWindows own,
                                                               const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return {};
  auto finder = std::make_shared<X11OwnWindowFinder>(std::move(d), std::move(own));
  return [finder] { return finder->mapped(); };
}

std::shared_ptr<PointerSource> x11_pointer_source(const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return nullptr;
  return std::make_shared<X11PointerSource>(std::move(d));
}

}  // namespace vokari::platform
