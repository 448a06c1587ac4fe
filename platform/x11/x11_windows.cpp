/*
 * Captures single windows and answers questions about them. X11Windows serves the questions over
 * one connection under a mutex, and start_capture gives each X11Session a connection of its own.
 * The session has Composite keep the window's frame in an offscreen pixmap, lets XDamage tell when
 * it changed, and reads the pixmap in next(). After next() returns true, current() shows that
 * picture in place and to_staging() copies it. Exclusion from capture is a property on the window
 * itself, which start_capture checks before it makes a session.
 */
#include "platform/x11/x11_windows.h"
#include "platform/x11/x11_shm.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace vokari::platform {

using x11::ShmImage;

namespace {

// Xlib's default error handler ends the process; a window can vanish between any two
// requests. Failures are seen in the results of the calls instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&ignore_x_error); });
}

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display(const std::optional<std::string>& name) {
  install_error_handler();
  return DisplayPtr(XOpenDisplay(name ? name->c_str() : nullptr));
}

// Up to `count` 32-bit items of a property (format 32 arrives as longs).
std::vector<long> long_property(Display* d, Window w, const char* name, Atom type, long count) {
  Atom actual_type;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, count, False, type, &actual_type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    // A property of another type than asked for comes back as a success with zero items, so
    // callers see the same empty vector as for a missing one.
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    XFree(data);
  }
  return out;
}

// The child of the root that contains `w` (the window manager's frame), or `w` itself.
Window top_level(Display* d, Window w) {
  Window current = w;
  // Each step goes one parent up. The bound ends the walk if the tree keeps changing underneath,
  // and the answer is then `w` itself, as it is when a window vanishes on the way.
  for (int depth = 0; depth < 32; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, current, &root, &parent, &children, &count) == 0) return w;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return current;
    current = parent;
  }
  return w;
}

// The fields stand in the order in which _NET_FRAME_EXTENTS lists them, which frame_extents relies
// on when it fills them by position.
struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

Extents frame_extents(Display* d, Window w) {
  std::vector<long> v = long_property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
  // Without a complete set of four values the window counts as undecorated, with all extents zero.
  if (v.size() != 4) return {};
  return {v[0], v[1], v[2], v[3]};
}

constexpr const char* kExcludedProperty = "_VOKARI_CAPTURE_EXCLUDED";

bool excluded_on(Display* d, Window w) {
  std::vector<long> v = long_property(d, w, kExcludedProperty, XA_CARDINAL, 1);
  return !v.empty() && v[0] != 0;
}

// Follows one client window through whatever frame holds it. The current picture is either the
// shared segment's image, reused by later reads, or a plain image the session must free;
// image_owned_ tells which. Pixels from current() therefore hold only until the following next()
// or close().
class X11Session final : public WindowCaptureSession {
 public:
  X11Session(DisplayPtr display, Window client, Window frame, int damage_event)
      : d_(std::move(display)), client_(client), frame_(frame), damage_event_(damage_event) {
    use_shm_ = XShmQueryExtension(d_.get());
  }

  ~X11Session() override { close(); }

  std::expected<void, std::string> begin() {
    bind(frame_);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d_.get(), frame_, &attrs) == 0)
      return std::unexpected(std::string("la ventana no existe"));
    // Remembering the size now keeps the first next() from counting as a resize: recreations_
    // stays 0 until the window really changes size or frame.
    pool_width_ = static_cast<uint32_t>(attrs.width);
    pool_height_ = static_cast<uint32_t>(attrs.height);
    return {};
  }

  // Redirects `frame` and follows its damage, leaving the frame followed before.
  void bind(Window frame) {
    // Must come before frame_ changes, because unbind() takes the redirection off the window that
    // frame_ names.
    unbind();
    frame_ = frame;
    // Automatic redirection keeps the window visible on the screen while its contents also live in
    // a pixmap that can be read when other windows cover it.
    XCompositeRedirectWindow(d_.get(), frame_, CompositeRedirectAutomatic);
    damage_ = XDamageCreate(d_.get(), frame_, XDamageReportNonEmpty);
    XSync(d_.get(), False);
  }

  void unbind() {
    if (pixmap_ != None) XFreePixmap(d_.get(), pixmap_);
    pixmap_ = None;
    // damage_ doubles as the mark that frame_ is redirected, so a second unbind() does nothing.
    if (damage_ != None) {
      XDamageDestroy(d_.get(), damage_);
      XCompositeUnredirectWindow(d_.get(), frame_, CompositeRedirectAutomatic);
    }
    damage_ = None;
  }

  std::expected<bool, std::string> next() override {
    if (closed_) return std::unexpected(std::string("captura cerrada"));
    bool damaged = false;
    while (XPending(d_.get()) > 0) {
      XEvent event;
      XNextEvent(d_.get(), &event);
      if (event.type == damage_event_ + XDamageNotify) damaged = true;
    }
    // Emptying the damage before the read matters: XDamageReportNonEmpty sends an event only when
    // the damage goes from empty to non-empty, so a change during the read raises a new event for
    // the next pass.
    if (damaged) XDamageSubtract(d_.get(), damage_, None, None);

    // The window manager may put the window into another frame (it unmanages and manages
    // it again when the window is unmapped and mapped): follow it.
    bool moved = false;
    if (const Window top = top_level(d_.get(), client_); top != frame_) {
      bind(top);
      moved = true;
    }

    XWindowAttributes attrs;
    if (XGetWindowAttributes(d_.get(), frame_, &attrs) == 0)
      return std::unexpected(std::string("la ventana no existe"));
    // An unmapped (minimised) window has no picture to give.
    if (attrs.map_state != IsViewable) return false;
    const uint32_t width = static_cast<uint32_t>(std::max(attrs.width, 1));
    const uint32_t height = static_cast<uint32_t>(std::max(attrs.height, 1));
    // A new frame counts as a resize even at the same size, since bind() has dropped the old
    // pixmap and another must be named.
    const bool resized = moved || width != pool_width_ || height != pool_height_;
    // Nothing new: false leaves the last picture in place. Without a picture yet, the read goes
    // ahead even if no damage was reported.
    if (!damaged && !resized && image_ != nullptr) return false;

    if (resized || pixmap_ == None) {
      if (pixmap_ != None) XFreePixmap(d_.get(), pixmap_);
      // A named pixmap keeps the old size after the window is resized, so going from 800x600 to
      // 1024x768 needs a new name for the new contents.
      pixmap_ = XCompositeNameWindowPixmap(d_.get(), frame_);
      if (resized) {
        pool_width_ = width;
        pool_height_ = height;
        ++recreations_;
      }
    }
    XImage* image = read_pixmap(attrs, width, height);
    if (image == nullptr) {
      // The pixmap may be from before a size change that raced with this pass.
      XFreePixmap(d_.get(), pixmap_);
      pixmap_ = None;
      return std::unexpected(std::string("no se pudo leer la ventana"));
    }
    // Compared only after the read, because read_pixmap may have replaced or dropped the shared
    // segment.
    const bool owned = shm_ == nullptr || image != shm_->image();
    if (image->bits_per_pixel != 32) {
      if (owned) XDestroyImage(image);
      return std::unexpected(std::string("formato de ventana no admitido"));
    }
    // Frees the previous picture by its own image_owned_, so it has to run before the two fields
    // are overwritten.
    drop_image();
    image_ = image;
    image_owned_ = owned;
    // The content: the client with the frame's decorations, never more than was read.
    const Extents e = frame_extents(d_.get(), client_);
    XWindowAttributes client;
    uint32_t content_w = width, content_h = height;
    if (frame_ != client_ && XGetWindowAttributes(d_.get(), client_, &client) != 0) {
      // A client of 800x600 with extents 1, 1, 30, 1 (left, right, top, bottom) gives 802x631. If
      // the frame was read as 810x640, the remainder at the right and bottom is cropped away.
      content_w = static_cast<uint32_t>(std::max<long>(client.width + e.left + e.right, 1));
      content_h = static_cast<uint32_t>(std::max<long>(client.height + e.top + e.bottom, 1));
    }
    crop_width_ = std::min(std::max(content_w, 1u), static_cast<uint32_t>(image_->width));
    crop_height_ = std::min(std::max(content_h, 1u), static_cast<uint32_t>(image_->height));
    copied_ = false;
    return true;
  }

  // Reads the pixmap: into shared memory when the server offers it, else over the wire.
  // Returns the session's shared image or a new image of its own; none on failure.
  XImage* read_pixmap(const XWindowAttributes& attrs, uint32_t width, uint32_t height) {
    if (use_shm_ && (shm_ == nullptr || !shm_->fits(width, height, attrs.depth))) {
      // The old segment is about to be destroyed, and image_ must not be left pointing into it.
      if (shm_ != nullptr && image_ == shm_->image()) image_ = nullptr;
      shm_ = ShmImage::create(d_.get(), attrs.visual, attrs.depth, width, height);
      // One failed creation turns shared memory off for the rest of the session, and later passes
      // go straight to XGetImage.
      use_shm_ = shm_ != nullptr;
    }
    if (use_shm_ && XShmGetImage(d_.get(), pixmap_, shm_->image(), 0, 0, AllPlanes)) return shm_->image();
    XImage* image = XGetImage(d_.get(), pixmap_, 0, 0, width, height, AllPlanes, ZPixmap);
    // The plain read worked where the shared one failed: the segment is unusable here.
    if (image != nullptr && use_shm_) {
      if (image_ == shm_->image()) image_ = nullptr;
      shm_.reset();
      use_shm_ = false;
    }
    return image;
  }

  void drop_image() {
    if (image_ != nullptr && image_owned_) XDestroyImage(image_);
    image_ = nullptr;
  }

  bool uses_shared_memory() const { return use_shm_; }

  // Only width and height are cropped; the span and the stride cover the full image. At 802 of 810
  // pixels a row is still 3240 bytes apart from the next, so readers must step by the stride.
  std::optional<WindowPixels> current() const override {
    if (image_ == nullptr) return std::nullopt;
    const std::size_t length = std::size_t(image_->bytes_per_line) * std::size_t(image_->height);
    return WindowPixels{{reinterpret_cast<const uint8_t*>(image_->data), length},
                        static_cast<uint32_t>(image_->bytes_per_line),
                        crop_width_,
                        crop_height_};
  }

  std::expected<std::optional<WindowPixels>, std::string> to_staging() override {
    std::optional<WindowPixels> cur = current();
    if (!cur) return std::optional<WindowPixels>();
    // One copy per picture: further calls return the same buffer until next() delivers a new
    // picture. The copy outlives the session's image, but the next copy overwrites it.
    if (!copied_) {
      staging_.assign(cur->pixels.begin(), cur->pixels.end());
      copied_ = true;
      ++copies_;
    }
    return WindowPixels{staging_, cur->stride, cur->width, cur->height};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The image goes first because it may belong to the segment, and all of it goes while the
    // connection is still open. The destructor calls this as well, so closed_ makes a repeated
    // call harmless.
    drop_image();
    shm_.reset();
    unbind();
    XSync(d_.get(), False);
  }

  uint32_t recreations() const { return recreations_; }

 private:
  // Declared first and so destroyed last: releasing the segment still sends requests on this
  // connection.
  DisplayPtr d_;
  Window client_, frame_;
  int damage_event_;
  Damage damage_ = None;
  Pixmap pixmap_ = None;
  XImage* image_ = nullptr;
  bool image_owned_ = false;
  std::unique_ptr<ShmImage> shm_;
  bool use_shm_ = true;
  std::vector<uint8_t> staging_;
  bool copied_ = false;
  bool closed_ = false;
  uint32_t pool_width_ = 0, pool_height_ = 0;
  uint32_t crop_width_ = 0, crop_height_ = 0;
  uint32_t recreations_ = 0;
  uint32_t copies_ = 0;
};

class X11Windows final : public WindowSystem {
 public:
  X11Windows(DisplayPtr d, std::optional<std::string> name) : d_(std::move(d)), name_(std::move(name)) {}

  std::expected<std::unique_ptr<WindowCaptureSession>, std::string> start_capture(
      uint64_t window, bool /*cursor: never drawn*/) override {
    // The session gets its own connection so that its damage events and blocking reads stay apart
    // from the shared one; that is why no lock is taken here.
    DisplayPtr d = open_display(name_);
    if (!d) return std::unexpected(std::string("sin pantalla X"));
    int damage_event = 0, damage_error = 0, composite_event = 0, composite_error = 0;
    if (!XDamageQueryExtension(d.get(), &damage_event, &damage_error) ||
        !XCompositeQueryExtension(d.get(), &composite_event, &composite_error))
      return std::unexpected(std::string("sin extensiones de composición"));
    const Window client = static_cast<Window>(window);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d.get(), client, &attrs) == 0) return std::unexpected(std::string("la ventana no existe"));
    if (excluded_on(d.get(), client)) return std::unexpected(std::string("ventana excluida de la captura"));
    // Looked up before the connection moves into the session, which takes it over.
    const Window frame = top_level(d.get(), client);
    auto session = std::make_unique<X11Session>(std::move(d), client, frame, damage_event);
    if (auto r = session->begin(); !r) return std::unexpected(std::move(r.error()));
    return session;
  }

  bool exists(uint64_t window) override {
    std::lock_guard lock(mutex_);
    XWindowAttributes attrs;
    return XGetWindowAttributes(d_.get(), static_cast<Window>(window), &attrs) != 0;
  }

  bool minimised(uint64_t window) override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    const Window w = static_cast<Window>(window);
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    std::vector<long> state = long_property(d, w, "WM_STATE", wm_state, 2);
    // Either sign is enough: the first item of WM_STATE, or the hidden atom among the
    // _NET_WM_STATE entries.
    if (!state.empty() && state[0] == IconicState) return true;
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    for (long atom : long_property(d, w, "_NET_WM_STATE", XA_ATOM, 64))
      if (static_cast<Atom>(atom) == hidden) return true;
    return false;
  }

  uint32_t owner_pid(uint64_t window) override {
    std::lock_guard lock(mutex_);
    std::vector<long> pid = long_property(d_.get(), static_cast<Window>(window), "_NET_WM_PID", XA_CARDINAL, 1);
    return pid.empty() ? 0 : static_cast<uint32_t>(pid[0]);
  }

  bool set_capture_excluded(uint64_t window, bool excluded) override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    const Window w = static_cast<Window>(window);
    const Atom property = XInternAtom(d, kExcludedProperty, False);
    if (excluded) {
      // Xlib expects format 32 data as an array of longs, even where a long has 64 bits.
      long one = 1;
      XChangeProperty(d, w, property, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&one), 1);
    } else {
      XDeleteProperty(d, w, property);
    }
    XSync(d, False);
    // Reads the property back, since a failed change gives no result of its own. Marking a window
    // that has vanished thus returns false.
    return excluded_on(d, w) == excluded;
  }

  bool capture_excluded(uint64_t window) override {
    std::lock_guard lock(mutex_);
    return excluded_on(d_.get(), static_cast<Window>(window));
  }

  // The outer corner of the decorations: a client whose corner lies at (101, 130), with extents 1
  // at the left and 30 at the top, gives (100, 100). A window that cannot be queried gives (0, 0),
  // the same as one really placed there.
  std::pair<int32_t, int32_t> frame_origin(uint64_t window) override {
    std::lock_guard lock(mutex_);
    Display* d = d_.get();
    const Window w = static_cast<Window>(window);
    int x = 0, y = 0;
    Window child;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return {0, 0};
    const Extents e = frame_extents(d, w);
    return {static_cast<int32_t>(x - e.left), static_cast<int32_t>(y - e.top)};
  }

 private:
  std::mutex mutex_;
  DisplayPtr d_;
  std::optional<std::string> name_;
};

}  // namespace

std::shared_ptr<WindowSystem> x11_window_system(const std::optional<std::string>& display_name) {
  DisplayPtr d = open_display(display_name);
  if (!d) return nullptr;
  int event = 0, error = 0;
  // Both extensions are probed here so that a caller learns at once that capture cannot work,
  // though start_capture asks again on its own connection.
  if (!XDamageQueryExtension(d.get(), &event, &error) || !XCompositeQueryExtension(d.get(), &event, &error))
    return nullptr;
  return std::make_shared<X11Windows>(std::move(d), display_name);
}

// Sessions of another kind count as 0 instead of failing.
uint32_t x11_pool_recreations(const WindowCaptureSession& session) {
  const auto* x11 = dynamic_cast<const X11Session*>(&session);
  return x11 != nullptr ? x11->recreations() : 0;
}

bool x11_reads_shared_memory(const WindowCaptureSession& session) {
  const auto* x11 = dynamic_cast<const X11Session*>(&session);
  return x11 != nullptr && x11->uses_shared_memory();
}

}  // namespace vokari::platform
