/*
 * Grabs hot keys, docks a notification area icon and shows a popup menu over one XCB connection,
 * and turns X events into shell events. `next_event` takes events from `pending_` first, then from
 * `wait_event`, which sleeps on the connection and an eventfd; `stop` writes to that eventfd and
 * so ends the waiting for good. `popup_menu` runs its own loop on `wait_event` and puts foreign
 * events into `pending_` for `next_event`. The icon is painted from `translate`, so it appears and
 * follows size changes only while `next_event` is being called.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "platform/x11/desktop_shell.h"

// Requests go through XCB so that each grab's own reply says whether another client holds
// the key, without a process-wide error handler.

namespace vokari::platform {

namespace {

// These keysyms are looked up in the keyboard mapping to learn which modifier bits Num Lock and
// Alt have.
constexpr std::uint32_t kNumLockKeysym = 0xff7f;
constexpr std::uint32_t kAltLKeysym = 0xffe9;
constexpr std::uint32_t kAltRKeysym = 0xffea;
constexpr std::uint32_t kMetaLKeysym = 0xffe7;
constexpr std::uint32_t kTrayRequestDock = 0;
// Tells the embedder that the icon wants to be mapped; the shell itself never maps the icon's
// window.
constexpr std::uint32_t kXEmbedMapped = 1;
// Only the size at creation; a configure event brings the one that the notification area chooses.
constexpr std::uint16_t kIconSize = 24;
// The largest square the image is drawn in, whatever size the notification area gives the
// icon: the pixels read back and sent are that square's, never the window's whole area.
constexpr int kLargestIconSide = 512;
constexpr std::uint16_t kMenuWidth = 160;
constexpr std::uint16_t kMenuItemHeight = 22;
constexpr std::uint32_t kIconColour = 0x2f6fb0;
constexpr std::uint32_t kMenuBackground = 0xf0f0f0;
constexpr std::uint32_t kMenuText = 0x101010;
// With the pause below, the menu tries for about a second: 100 * 10 ms.
constexpr int kMenuGrabAttempts = 100;
constexpr std::chrono::milliseconds kMenuGrabPause{10};

// XCB hands out replies, events and errors as `malloc` memory that the caller must free.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
using XcbEvent = XcbReply<xcb_generic_event_t>;

// The top bit marks events sent by another client with SendEvent. Masked off, a sent button
// release, 0x85, reads as 5 like a real one.
std::uint8_t event_type(const xcb_generic_event_t& e) { return e.response_type & 0x7f; }

class X11DesktopShell final : public DesktopShell {
 public:
  X11DesktopShell(xcb_connection_t* c, xcb_screen_t* screen, int screen_number, int wake,
                  std::shared_ptr<EmbeddedWindows> embedded)
      : c_(c), screen_(screen), screen_number_(screen_number), wake_(wake), embedded_(std::move(embedded)) {
    // Done before any key can be registered, since both the grabs and the later matching depend on
    // these masks.
    find_modifier_masks();
  }
  // The icon goes first because removing it needs the connection. Key grabs need no call of their
  // own: the server drops them when the client disconnects.
  ~X11DesktopShell() override {
    remove_tray_icon();
    xcb_disconnect(c_);
    close(wake_);
  }

  // Returns the ids that could not be had; the others are added to those registered by earlier
  // calls. A key counts only when all its lock variants were granted.
  std::vector<int> register_hot_keys(std::span<const HotKeySpec> keys) override {
    std::vector<int> refused_ids;
    for (const HotKeySpec& key : keys) {
      const auto code = keycode_of(key.keysym);
      if (!code) {
        refused_ids.push_back(key.id);  // no key on this keyboard gives it
        continue;
      }
      const std::uint16_t mods = modifier_mask(key.modifiers);
      std::vector<std::uint16_t> taken;
      bool refused = false;
      // A grab matches the modifier state exactly, so each lock state needs its own. Control
      // (0x04) with Num Lock on 0x10 gives 0x04, 0x06, 0x14 and 0x16.
      for (std::uint16_t variant : lock_variants()) {
        // The check waits for the server's verdict on this one grab, so a refusal can be tied to
        // its key.
        xcb_generic_error_t* error =
            xcb_request_check(c_, xcb_grab_key_checked(c_, 1, screen_->root, mods | variant, *code, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
        if (error != nullptr) {
          refused = true;  // BadAccess: another client holds this combination
          std::free(error);
          continue;
        }
        taken.push_back(mods | variant);
      }
      if (refused) {
        // Half a key is no key: the variants we did get go back.
        for (std::uint16_t m : taken) xcb_ungrab_key(c_, *code, screen_->root, m);
        xcb_flush(c_);
        refused_ids.push_back(key.id);
        continue;
      }
      // Stored without lock bits, the form in which `hot_key` compares.
      hot_keys_.push_back({key.id, *code, mods});
    }
    return refused_ids;
  }

  // True means that the dock request was sent, not that the icon is shown. With an icon already
  // present it returns true and leaves that icon's tip and image as they are.
  bool add_tray_icon(const std::string& tip, const IconPixels& image) override {
    if (icon_ != 0) return true;
    image_.clear();
    if (image.usable()) {
      // Copied because the icon is repainted long after this call.
      image_.assign(image.rgba.begin(),
                    image.rgba.begin() + static_cast<std::ptrdiff_t>(image.width) * image.height * 4);
      image_width_ = image.width;
      image_height_ = image.height;
    }
    // Each screen has its own notification area; that of screen 0 owns `_NET_SYSTEM_TRAY_S0`.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number_);
    const xcb_atom_t tray_atom = atom(selection);
    XcbReply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, tray_atom), nullptr));
    // Nothing has been created yet and `icon_` is still 0, so a later call can try again.
    if (!owner || owner->owner == XCB_NONE) return false;

    icon_ = xcb_generate_id(c_);
    // Without an image, a plain square; with one, the area's own background shows where
    // the image is clear (the background of the window it is put in).
    const std::uint32_t values[] = {image_.empty() ? kIconColour : std::uint32_t{XCB_BACK_PIXMAP_PARENT_RELATIVE},
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    // The server reads the values in the order of their mask bits: the background, pixel or
    // pixmap, comes before the event mask.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, icon_, screen_->root, 0, 0, kIconSize, kIconSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      (image_.empty() ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) | XCB_CW_EVENT_MASK, values);
    icon_size_ = {kIconSize, kIconSize};
    // `paint_icon` refits only when the side changes, so a new image at the same size would
    // otherwise show the old one's pixels.
    fitted_.clear();
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, icon_, 0, nullptr);
    // Protocol version 0, then the flags.
    const std::uint32_t xembed_info[] = {0, kXEmbedMapped};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, icon_, atom("_XEMBED_INFO"), atom("_XEMBED_INFO"), 32, 2,
                        xembed_info);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, icon_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(tip.size()), tip.data());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, icon_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(tip.size()), tip.data());
    mark_own(icon_);
    if (embedded_) embedded_->add(icon_);

    xcb_client_message_event_t dock{};
    dock.response_type = XCB_CLIENT_MESSAGE;
    dock.format = 32;
    dock.window = owner->owner;
    dock.type = atom("_NET_SYSTEM_TRAY_OPCODE");
    dock.data.data32[0] = XCB_CURRENT_TIME;
    dock.data.data32[1] = kTrayRequestDock;
    dock.data.data32[2] = icon_;
    // With an empty event mask the message goes to the client that created the owner window, which
    // is the notification area itself.
    xcb_send_event(c_, 0, owner->owner, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&dock));
    xcb_flush(c_);
    return true;
  }

  // Does nothing without an icon, so the destructor can call it at any time. The window leaves
  // `embedded_` before it is destroyed, so the list doesn't name a dead window.
  void remove_tray_icon() override {
    if (icon_ == 0) return;
    if (embedded_) embedded_->remove(icon_);
    xcb_free_gc(c_, gc_);
    gc_ = 0;
    xcb_destroy_window(c_, icon_);
    xcb_flush(c_);
    // From here on `translate` ignores events still queued for the old window.
    icon_ = 0;
  }

  // Blocks until a button is released. Gives the index of the item under the pointer, or nothing
  // for a release elsewhere, an empty list, a pointer that can't be grabbed, or a stop during the
  // wait.
  std::optional<std::size_t> popup_menu(const std::vector<std::string>& items) override {
    if (items.empty()) return std::nullopt;
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr));
    if (!pointer) return std::nullopt;
    const auto height = static_cast<std::uint16_t>(kMenuItemHeight * items.size());
    // Kept on the screen, opening upwards from the pointer when it is near the bottom.
    const int x = std::clamp<int>(pointer->root_x, 0, std::max(0, screen_->width_in_pixels - kMenuWidth));
    // Three items are 66 pixels high; on a screen of 1080 a pointer at 1070 puts the top at 1080 -
    // 66 = 1014.
    const int y = std::clamp<int>(pointer->root_y, 0, std::max(0, screen_->height_in_pixels - height));

    const xcb_window_t menu = xcb_generate_id(c_);
    // In mask order: background, override-redirect, events. Override-redirect keeps the window
    // manager from placing or framing the menu.
    const std::uint32_t values[] = {
        kMenuBackground, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, menu, screen_->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), kMenuWidth, height, 1, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    mark_own(menu);
    const xcb_font_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 5, "fixed");
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t gc_values[] = {kMenuText, kMenuBackground, font};
    xcb_create_gc(c_, gc, menu, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, gc_values);
    // Has to come before the grab, which the server refuses for a window that isn't viewable.
    xcb_map_window(c_, menu);
    xcb_flush(c_);

    // The pointer is grabbed so that a click anywhere else closes the menu; another client
    // may still hold it for a moment (the notification area after the click that opened
    // the menu). A menu that cannot have it closes at once, choosing nothing.
    bool grabbed = false;
    for (int attempt = 0; attempt < kMenuGrabAttempts && !grabbed; ++attempt) {
      grabbed = grab_pointer(menu);
      if (!grabbed) std::this_thread::sleep_for(kMenuGrabPause);
    }
    std::optional<std::size_t> choice;
    bool done = !grabbed;
    while (!done) {
      auto event = wait_event();
      if (!event) break;
      switch (event_type(*event)) {
        case XCB_EXPOSE:
          // Every expose redraws all the items, whatever part was uncovered.
          for (std::size_t i = 0; i < items.size(); ++i) {
            const std::string& text = items[i];
            // The request holds the length in one byte, hence the cut at 255. The y is the text's
            // baseline: the third item's is 22 * 2 + 15 = 59.
            xcb_image_text_8(c_, static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 255)), menu, gc, 8,
                             static_cast<std::int16_t>(kMenuItemHeight * i + 15), text.c_str());
          }
          xcb_flush(c_);
          break;
        case XCB_BUTTON_RELEASE: {
          const auto* b = reinterpret_cast<const xcb_button_release_event_t*>(event.get());
          // The grab also reports releases outside the menu; taking off the menu's corner makes
          // those negative or too large for the test below.
          const int rx = b->root_x - x;
          const int ry = b->root_y - y;
          if (rx >= 0 && rx < kMenuWidth && ry >= 0 && ry < height) {
            // A release 50 pixels down gives 50 / 22 = 2, the third item.
            choice = static_cast<std::size_t>(ry / kMenuItemHeight);
          }
          done = true;
          break;
        }
        case XCB_BUTTON_PRESS: break;  // the release decides
        default:
          // Added at the back, so `next_event` later sees them in the order they came.
          pending_.push_back(std::move(event));  // hot keys and icon clicks wait their turn
          break;
      }
    }
    if (grabbed) xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    xcb_free_gc(c_, gc);
    xcb_close_font(c_, font);
    xcb_destroy_window(c_, menu);
    xcb_flush(c_);
    return choice;
  }

  // Keeps going past events that mean nothing to the caller; an empty result means stopped or
  // disconnected.
  std::optional<ShellEvent> next_event() override {
    for (;;) {
      auto event = pending_.empty() ? wait_event() : take_pending();
      if (!event) return std::nullopt;
      if (auto shell_event = translate(*event)) return shell_event;
    }
  }

  // Touches nothing but the eventfd, so it can wake a thread blocked in `wait_event`. The count is
  // never read back, so the descriptor stays readable even if `stop` comes before the wait.
  void stop() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_, &one, sizeof one);
  }

 private:
  struct GrabbedKey {
    int id;
    xcb_keycode_t code;
    std::uint16_t mods;
  };

  // Creates the atom if it doesn't exist yet. Each call is a round trip to the server; a failed
  // one gives `XCB_ATOM_NONE`.
  xcb_atom_t atom(const std::string& name) {
    XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // Every keycode giving the keysym in one of its first two columns; the first one found.
  std::optional<xcb_keycode_t> keycode_of(std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    // Both ends are included: keycodes 8 to 255 make 248, which fits the request's one-byte count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    XcbReply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!map) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int i = 0; i < count; ++i) {
      for (int col = 0; col < std::min(per, 2); ++col) {
        // The table has one row of `per` keysyms for each keycode, starting at the lowest: with a
        // minimum of 8, row 30 is keycode 38.
        if (syms[i * per + col] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
      }
    }
    return std::nullopt;
  }

  // Which of the eight modifiers Num Lock and Alt are on this keyboard.
  void find_modifier_masks() {
    XcbReply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr));
    // Without an answer the defaults stay: Mod2 for Num Lock and Mod1 for Alt.
    if (!map) return;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int per = map->keycodes_per_modifier;
    // Takes the first keysym whose key is bound to a modifier. The mapping has eight rows of `per`
    // keycodes and the row number is the bit: a key in row 4 gives 1 << 4 = 0x10, which is Mod2.
    auto mask_of = [&](std::initializer_list<std::uint32_t> keysyms) -> std::optional<std::uint16_t> {
      for (std::uint32_t sym : keysyms) {
        const auto code = keycode_of(sym);
        if (!code) continue;
        for (int mod = 0; mod < 8; ++mod) {
          for (int k = 0; k < per; ++k) {
            if (codes[mod * per + k] == *code) return static_cast<std::uint16_t>(1u << mod);
          }
        }
      }
      return std::nullopt;
    };
    if (auto m = mask_of({kNumLockKeysym})) num_lock_ = *m;
    if (auto m = mask_of({kAltLKeysym, kAltRKeysym, kMetaLKeysym})) alt_ = *m;
  }

  // Control and Shift have fixed bits in X; Alt's depends on the keyboard.
  std::uint16_t modifier_mask(std::uint8_t mods) const {
    std::uint16_t mask = 0;
    if (mods & kModControl) mask |= XCB_MOD_MASK_CONTROL;
    if (mods & kModShift) mask |= XCB_MOD_MASK_SHIFT;
    if (mods & kModAlt) mask |= alt_;
    return mask;
  }

  // The same key with Caps Lock, Num Lock or both on.
  std::array<std::uint16_t, 4> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, num_lock_, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_)};
  }

  // Brings an event's state to the form of `GrabbedKey::mods`: lock bits go, and so do the pointer
  // button bits above 0xff. With Num Lock on 0x10, 0x114 becomes 0x04.
  std::uint16_t relevant(std::uint16_t state) const {
    return state & ~static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | num_lock_) & 0xff;
  }

  // The program's own window: injected input never reaches it, and screen shares black it
  // out.
  void mark_own(xcb_window_t w) {
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  }

  // False while another client holds the pointer; `popup_menu` then tries again.
  bool grab_pointer(xcb_window_t menu) {
    XcbReply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(
        c_,
        xcb_grab_pointer(c_, 0, menu, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr));
    return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
  }

  // `pending_` must not be empty; `next_event` checks that first.
  XcbEvent take_pending() {
    XcbEvent e = std::move(pending_.front());
    pending_.pop_front();
    return e;
  }

  // The next X event; none once stopped or the connection failed.
  XcbEvent wait_event() {
    for (;;) {
      // Once set this stays set, so every later wait returns at once.
      if (stopped_) return nullptr;
      // XCB may already have read events into its own queue while fetching a reply, and `poll`
      // would not wake for those. Nothing here flushes, so requests must be flushed before the
      // wait.
      if (XcbEvent e{xcb_poll_for_event(c_)}) return e;
      if (xcb_connection_has_error(c_)) return nullptr;
      pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_, POLLIN, 0}};
      // No timeout: only X traffic, `stop` or a signal ends the sleep, and after a signal the loop
      // goes round again.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return nullptr;
      if (fds[1].revents & POLLIN) {
        stopped_ = true;
        return nullptr;
      }
    }
  }

  const GrabbedKey* hot_key(xcb_keycode_t code, std::uint16_t state) const {
    for (const auto& k : hot_keys_) {
      if (k.code == code && k.mods == relevant(state)) return &k;
    }
    return nullptr;
  }

  // Gives the shell event that an X event stands for, or nothing. Works by side effect as well: it
  // tracks held keys and repaints the icon.
  std::optional<ShellEvent> translate(const xcb_generic_event_t& event) {
    switch (event_type(event)) {
      case XCB_KEY_PRESS: {
        const auto& k = reinterpret_cast<const xcb_key_press_event_t&>(event);
        const GrabbedKey* key = hot_key(k.detail, k.state);
        // `insert` reports false when the key is already down, so one press gives one
        // `HotKeyPressed` until a real release erases it.
        if (key == nullptr || !held_.insert(k.detail).second) return std::nullopt;  // held down: no repeat
        // The server's auto-repeat sends a release and a press with the same time; the press
        // may come in a later read than its release, so the release's time is kept.
        if (auto released = last_release_.find(k.detail);
            released != last_release_.end() && released->second == k.time) {
          // The insert above has marked the key as held again, so the repeats that follow are
          // dropped there. After a release at time 5000, a press at 5000 ends here, while one at
          // 5080 counts as new.
          return std::nullopt;
        }
        return HotKeyPressed{key->id};
      }
      case XCB_KEY_RELEASE: {
        const auto& k = reinterpret_cast<const xcb_key_release_event_t&>(event);
        // The server's auto-repeat sends a release and a press with the same time: the
        // key is still held.
        if (XcbEvent next{xcb_poll_for_event(c_)}) {
          const auto& p = reinterpret_cast<const xcb_key_press_event_t&>(*next);
          // Drops both halves of the repeat and leaves the key in `held_`.
          if (event_type(*next) == XCB_KEY_PRESS && p.detail == k.detail && p.time == k.time) return std::nullopt;
          // An event that isn't the repeat's press was already taken off the connection and would
          // be lost if it were not queued.
          pending_.push_front(std::move(next));
        }
        held_.erase(k.detail);
        last_release_[k.detail] = k.time;
        return std::nullopt;
      }
      case XCB_BUTTON_RELEASE: {
        const auto& b = reinterpret_cast<const xcb_button_release_event_t&>(event);
        if (icon_ == 0 || b.event != icon_) return std::nullopt;
        if (b.detail == 1) return TrayClick::Left;
        if (b.detail == 3) return TrayClick::Right;
        return std::nullopt;
      }
      case XCB_EXPOSE: {
        const auto& x = reinterpret_cast<const xcb_expose_event_t&>(event);
        // `count` is the number of expose events still to follow, so a series of them paints once,
        // at its end.
        if (icon_ != 0 && x.window == icon_ && x.count == 0) paint_icon();
        return std::nullopt;
      }
      case XCB_CONFIGURE_NOTIFY: {
        // The notification area gives the icon its size.
        const auto& c = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        // A mere move also sends this event; without a new size there is nothing to repaint.
        if (icon_ != 0 && c.window == icon_ && (c.width != icon_size_.first || c.height != icon_size_.second)) {
          icon_size_ = {c.width, c.height};
          paint_icon();
        }
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }

  // The icon's window: the area's background, then the image fitted to the window's
  // size and laid over that background (read back, so partly clear edges blend into it).
  void paint_icon() {
    // Zero width and height mean the whole window. The image read back below must hold the bare
    // background, or partly clear edges would blend onto the icon painted before and grow darker
    // or denser each time.
    xcb_clear_area(c_, 0, icon_, 0, 0, 0, 0);
    const auto [width, height] = icon_size_;
    const int side = std::min({width, height, kLargestIconSide});
    if (image_.empty() || side <= 0) {
      xcb_flush(c_);
      return;
    }
    // The fit is kept between paints and redone only when the side changes.
    if (fitted_side_ != side || fitted_.empty()) {
      fitted_ = fit_icon({.width = image_width_, .height = image_height_, .rgba = image_}, side);
      fitted_side_ = side;
    }
    const auto format = pixel_format();
    if (!format) {
      xcb_flush(c_);
      return;
    }
    // Only the square the image covers, centred, is read back, blended and sent.
    const int left = (width - side) / 2;
    const int top = (height - side) / 2;
    XcbReply<xcb_get_image_reply_t> below(
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, icon_, static_cast<std::int16_t>(left),
                                          static_cast<std::int16_t>(top), static_cast<std::uint16_t>(side),
                                          static_cast<std::uint16_t>(side), ~0u),
                            nullptr));
    const std::size_t count = static_cast<std::size_t>(side) * side;
    // When the read-back fails, for instance while the window isn't viewable, the image is blended
    // over zeros.
    std::vector<std::uint8_t> pixels(count * 4, 0);
    if (below && xcb_get_image_data_length(below.get()) >= static_cast<int>(count * 4)) {
      const std::uint8_t* data = xcb_get_image_data(below.get());
      pixels.assign(data, data + count * 4);
    }
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const std::uint8_t* src = &fitted_[(static_cast<std::size_t>(y) * side + x) * 4];
        // A fully clear pixel keeps the background bytes as they were read.
        if (src[3] == 0) continue;
        std::uint8_t* dst = &pixels[(static_cast<std::size_t>(y) * side + x) * 4];
        std::uint32_t value = format->read(dst);
        std::uint32_t blended = 0;
        for (int c = 0; c < 3; ++c) {
          const std::uint32_t under = (value >> format->shift[c]) & 0xff;
          // Weights the two by alpha; adding 127 rounds to the nearest value. Colour 200 at alpha
          // 128 over 100: (25600 + 12700 + 127) / 255 = 150.
          const std::uint32_t over = (src[c] * src[3] + under * (255u - src[3]) + 127) / 255;
          blended |= over << format->shift[c];
        }
        format->write(dst, blended);
      }
    }
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, icon_, gc_, static_cast<std::uint16_t>(side),
                  static_cast<std::uint16_t>(side), static_cast<std::int16_t>(left), static_cast<std::int16_t>(top), 0,
                  screen_->root_depth, static_cast<std::uint32_t>(pixels.size()), pixels.data());
    xcb_flush(c_);
  }

  // How the screen lays out a pixel in images: four bytes with 8-bit red, green and blue;
  // none for any other layout (the icon is then left to its background).
  struct PixelFormat {
    int shift[3] = {16, 8, 0};
    bool msb_first = false;
    // `read` and `write` must mirror each other. With the least significant byte first, 0x00112233
    // lies in memory as 33 22 11 00.
    std::uint32_t read(const std::uint8_t* p) const {
      return msb_first ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                       : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
    }
    void write(std::uint8_t* p, std::uint32_t v) const {
      for (int i = 0; i < 4; ++i) p[msb_first ? i : 3 - i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
  };
  std::optional<PixelFormat> pixel_format() const {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    bool four_bytes = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      // The depth counts the bits used, not those stored: depth 24 can take 24 or 32 bits a pixel,
      // and the blending steps by four bytes.
      if (f.data->depth == screen_->root_depth) four_bytes = f.data->bits_per_pixel == 32;
    }
    if (!four_bytes) return std::nullopt;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != screen_->root_visual) continue;
        PixelFormat format;
        format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
        const std::uint32_t masks[3] = {v.data->red_mask, v.data->green_mask, v.data->blue_mask};
        for (int c = 0; c < 3; ++c) {
          // Tested before the shift: a zero mask has 32 trailing zeros, and shifting a 32-bit
          // value by 32 is undefined.
          if (masks[c] == 0) return std::nullopt;
          format.shift[c] = std::countr_zero(masks[c]);
          // Mask 0xff0000 shifted by 16 leaves 0xff and passes; a ten-bit mask such as 0x3ff00000
          // leaves 0x3ff and is refused.
          if ((masks[c] >> format.shift[c]) != 0xff) return std::nullopt;
        }
        return format;
      }
    }
    return std::nullopt;
  }

  xcb_connection_t* c_;
  // Points into the connection's setup data, so it is valid only until `c_` is disconnected.
  xcb_screen_t* screen_;
  int screen_number_;
  int wake_;
  bool stopped_ = false;
  std::uint16_t num_lock_ = XCB_MOD_MASK_2;
  std::uint16_t alt_ = XCB_MOD_MASK_1;
  std::vector<GrabbedKey> hot_keys_;
  // Keys that are down, by keycode; this is what tells a first press from a repeat.
  std::set<xcb_keycode_t> held_;
  std::map<xcb_keycode_t, xcb_timestamp_t> last_release_;  // the time of each key's last release
  // Events taken off the connection but not yet translated.
  std::deque<XcbEvent> pending_;
  // 0 means no icon; the tray methods and `translate` test for it.
  xcb_window_t icon_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::shared_ptr<EmbeddedWindows> embedded_;
  std::pair<int, int> icon_size_{kIconSize, kIconSize};
  std::vector<std::uint8_t> image_;  // the icon's image as given (RGBA)
  int image_width_ = 0, image_height_ = 0;
  std::vector<std::uint8_t> fitted_;  // the image at the window's size
  int fitted_side_ = 0;
};

}  // namespace

// Returns null when the display can't be reached, the screen doesn't exist or the eventfd can't be
// made. Without a name, XCB takes the display from the environment.
std::unique_ptr<DesktopShell> x11_desktop_shell(const std::optional<std::string>& display_name,
                                                std::shared_ptr<EmbeddedWindows> embedded) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_name ? display_name->c_str() : nullptr, &screen_number);
  if (c == nullptr || xcb_connection_has_error(c)) {
    // `xcb_connect` reports failure through a connection in an error state, and that object still
    // has to be released.
    if (c != nullptr) xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The setup lists the screens in order; this steps to the one the display name selects.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  // Non-blocking, so the write in `stop` can't hold up its caller.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (it.rem == 0 || wake < 0) {
    if (wake >= 0) close(wake);
    xcb_disconnect(c);
    return nullptr;
  }
  // The shell now owns the connection and the eventfd; its destructor closes both.
  return std::make_unique<X11DesktopShell>(c, it.data, screen_number, wake, std::move(embedded));
}

}  // namespace vokari::platform
