/*
 * Acts on windows through Xlib over a connection opened afresh for each call. Every helper but the
 * clipboard read comes in two forms, by title and by id, which hand the same static `*_of`
 * function to `with_own_window` or `with_window`; those find the window, run the function and
 * sync. `read_clipboard_text` works apart from them: it asks the selection's owner to write the
 * text into a property of a temporary window, waits for the answer, then checks type, length and
 * encoding.
 */
#include "platform/x11/window_helpers.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "platform/x11/x11_util.h"
#include "utils/utf8.h"

namespace vokari::platform {

namespace {

// Also bounds the property read, which counts in four-byte steps: (511 * 4 + 4) / 4 = 512 steps,
// or 2048 bytes.
constexpr std::size_t kMaxClipboardUnits = 511;

// Runs `act` on the program's window of that title, when there is one.
template <class Act>
void with_own_window(const std::string& title, const WindowHelperTarget& target, Act act) {
  x11::DisplayPtr d = x11::open_display(target.display);
  if (!d) return;
  const std::uint32_t pid = target.pid.value_or(static_cast<std::uint32_t>(getpid()));
  const Window w = x11::find_own_window(d.get(), title, pid);
  if (w == None) return;
  act(d.get(), w);
  // Waits until the server has handled what `act` queued; `False` keeps any received events in the
  // queue.
  XSync(d.get(), False);
}

// Runs `act` on the window of that id.
template <class Act>
void with_window(NativeWindow window, const WindowHelperTarget& target, Act act) {
  // Id 0 means no window, so it returns before a connection is opened.
  if (window.id == 0) return;
  x11::DisplayPtr d = x11::open_display(target.display);
  if (!d) return;
  act(d.get(), static_cast<Window>(window.id));
  XSync(d.get(), False);
}

// The text before the first NUL when it is valid UTF-8 of at most 511 UTF-16 units.
std::optional<std::string> clipboard_text(std::string_view bytes) {
  // The cut comes before the check, so bytes after the NUL can't make the text malformed or too
  // long. Without a NUL, `find` gives `npos` and the whole view stays.
  bytes = bytes.substr(0, bytes.find('\0'));
  std::size_t units = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence c = utf8_sequence_at(bytes, i);
    // The loop advances by this length, so a zero has to leave it here.
    if (c.length == 0) return std::nullopt;  // malformed
    units += c.length == 4 ? 2 : 1;          // beyond the first plane: a surrogate pair
    // 255 four-byte characters count as 510 units and pass; 256 count as 512 and are refused.
    if (units > kMaxClipboardUnits) return std::nullopt;
    i += c.length;
  }
  // Empty input skips the loop and gives an empty string, which callers can tell from a refusal.
  return std::string(bytes);
}

// Waits for the answer to a conversion request on `w`; false after the wait.
bool wait_for_selection(Display* d, Window w, XEvent& out, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The queue is looked at before the clock, so an answer that arrives during the last poll is
    // still taken.
    if (XCheckTypedWindowEvent(d, w, SelectionNotify, &out)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // Other events can wake this too, which is why the time left is worked out anew on each round.
    poll(&p, 1, static_cast<int>(left.count()));
    XPending(d);  // reads what arrived into the queue
  }
}

}  // namespace

// The length leaves out the terminating NUL: the property holds the 4 bytes of "dark".
static void style_title_bar_of(Display* d, Window w) {
  static constexpr char kDark[] = "dark";
  XChangeProperty(d, w, XInternAtom(d, "_GTK_THEME_VARIANT", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(kDark), sizeof(kDark) - 1);
}

void style_title_bar(const std::string& title, const WindowHelperTarget& target) {
  with_own_window(title, target, style_title_bar_of);
}

void style_title_bar(NativeWindow window, const WindowHelperTarget& target) {
  with_window(window, target, style_title_bar_of);
}

static void set_capture_exclusion_of(Display* d, Window w, bool on) {
  const Atom mark = XInternAtom(d, "_VOKARI_CAPTURE_EXCLUDED", False);
  if (!on) {
    XDeleteProperty(d, w, mark);
    return;
  }
  // Xlib takes 32-bit property data as an array of `long`, also where `long` has 64 bits.
  long one = 1;
  XChangeProperty(d, w, mark, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
}

void set_capture_exclusion(const std::string& title, bool on, const WindowHelperTarget& target) {
  with_own_window(title, target, [on](Display* d, Window w) { set_capture_exclusion_of(d, w, on); });
}

void set_capture_exclusion(NativeWindow window, bool on, const WindowHelperTarget& target) {
  with_window(window, target, [on](Display* d, Window w) { set_capture_exclusion_of(d, w, on); });
}

static void flash_taskbar_of(Display* d, Window w) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == w) return;  // already in front
  XWMHints* hints = XGetWMHints(d, w);
  XWMHints fresh{};
  // `XSetWMHints` replaces the whole property, so the bit is added to the hints the window already
  // has; a zeroed set serves only when it has none.
  XWMHints* h = hints != nullptr ? hints : &fresh;
  h->flags |= XUrgencyHint;
  XSetWMHints(d, w, h);
  if (hints != nullptr) XFree(hints);
}

void flash_taskbar(const std::string& title, const WindowHelperTarget& target) {
  with_own_window(title, target, flash_taskbar_of);
}

void flash_taskbar(NativeWindow window, const WindowHelperTarget& target) {
  with_window(window, target, flash_taskbar_of);
}

// The state of a mapped window is the window manager's to change, so this sends a request to the
// root window, where the manager listens, and leaves the property alone.
static void set_full_screen_of(Display* d, Window w, bool on) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False));
  e.xclient.data.l[2] = 0;
  e.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void set_full_screen(const std::string& title, bool on, const WindowHelperTarget& target) {
  with_own_window(title, target, [on](Display* d, Window w) { set_full_screen_of(d, w, on); });
}

void set_full_screen(NativeWindow window, bool on, const WindowHelperTarget& target) {
  with_window(window, target, [on](Display* d, Window w) { set_full_screen_of(d, w, on); });
}

std::optional<std::string> read_clipboard_text(const WindowHelperTarget& target) {
  x11::DisplayPtr d = x11::open_display(target.display);
  if (!d) return std::nullopt;
  Display* dp = d.get();
  // Never mapped; it exists to own the property that receives the answer.
  const Window w = XCreateSimpleWindow(dp, DefaultRootWindow(dp), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dp, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(dp, "UTF8_STRING", False);
  const Atom into = XInternAtom(dp, "_VOKARI_CLIPBOARD", False);
  std::optional<std::string> text;
  XConvertSelection(dp, clipboard, utf8, into, w, CurrentTime);
  XFlush(dp);
  XEvent e;
  // A property of `None` means that the selection has no owner or that its owner can't give UTF-8.
  if (wait_for_selection(dp, w, e, target.answer_wait) && e.xselection.property != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Four bytes a unit is the most the limit can take; anything longer is refused.
    if (XGetWindowProperty(dp, w, into, 0, (kMaxClipboardUnits * 4 + 4) / 4, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      // The owner may answer in another type, such as the INCR marker of a transfer in pieces;
      // that counts as no text.
      if (type == utf8 && format == 8) {
        const std::string_view bytes(reinterpret_cast<const char*>(data), items);
        // Whatever lies beyond what was read only matters when no NUL ends the text first.
        if (after == 0 || bytes.find('\0') != std::string_view::npos) text = clipboard_text(bytes);
      }
      XFree(data);
    }
  }
  XDestroyWindow(dp, w);
  return text;
}

}  // namespace vokari::platform
