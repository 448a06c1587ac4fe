#include "platform/x11/x11_screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include <utility>

#include "platform/x11/x11_shm.h"
#include "platform/x11/x11_util.h"

namespace vokari::platform {

namespace {

class ShmScreenCapture final : public X11ScreenCapture {
 public:
  explicit ShmScreenCapture(x11::DisplayPtr display) : d_(std::move(display)), root_(DefaultRootWindow(d_.get())) {
    use_shm_ = XShmQueryExtension(d_.get());
    int error = 0;
    if (XDamageQueryExtension(d_.get(), &damage_event_, &error)) {
      damage_ = XDamageCreate(d_.get(), root_, XDamageReportNonEmpty);
      // Where the screen changed, fetched with each read (XDamage needs XFixes, whose
      // version must be asked before its requests are used).
      int fixes_event = 0, fixes_error = 0, major = 2, minor = 0;
      if (XFixesQueryExtension(d_.get(), &fixes_event, &fixes_error) && XFixesQueryVersion(d_.get(), &major, &minor))
        parts_ = XFixesCreateRegion(d_.get(), nullptr, 0);
      XSync(d_.get(), False);
    }
  }

  ~ShmScreenCapture() override {
    drop_plain();
    shm_.reset();
    if (damage_ != None) XDamageDestroy(d_.get(), damage_);
    if (parts_ != None) XFixesDestroyRegion(d_.get(), parts_);
    XSync(d_.get(), False);
  }

  std::expected<ScreenPixels, std::string> grab() override {
    Display* d = d_.get();
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (damage_ != None && event.type == damage_event_ + XDamageNotify) damaged = true;
    }
    if (image_ != nullptr && damage_ != None && !damaged) return pixels(false, ChangedArea::nothing());
    // Changes from here on are reported for the next grab. What changed since the last
    // read is taken now, before this read: a change between the two is in this picture
    // and in the next grab's area too (read again, never missed).
    ChangedArea changed;
    if (damage_ != None) {
      XDamageSubtract(d, damage_, None, parts_);
      if (parts_ != None) changed = fetch_parts();
    }
    if (!read()) {
      // The changes taken above are in no picture yet.
      whole_ = true;
      return std::unexpected(std::string("no se pudo leer la pantalla"));
    }
    if (std::exchange(whole_, false)) changed.set_everything();
    return pixels(true, changed);
  }

  uint64_t reads() const override { return reads_; }
  bool shared_memory() const override { return use_shm_; }
  bool damage_driven() const override { return damage_ != None; }

 private:
  bool read() {
    Display* d = d_.get();
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, root_, &attrs) == 0) return false;
    const auto width = static_cast<uint32_t>(attrs.width);
    const auto height = static_cast<uint32_t>(attrs.height);
    ++reads_;
    if (use_shm_ && (shm_ == nullptr || !shm_->fits(width, height, attrs.depth))) {
      if (shm_ != nullptr && image_ == shm_->image()) image_ = nullptr;
      shm_ = x11::ShmImage::create(d, attrs.visual, attrs.depth, width, height);
      use_shm_ = shm_ != nullptr;
      whole_ = true;
    }
    if (use_shm_ && XShmGetImage(d, root_, shm_->image(), 0, 0, AllPlanes)) {
      drop_plain();
      image_ = shm_->image();
    } else {
      XImage* image = XGetImage(d, root_, 0, 0, width, height, AllPlanes, ZPixmap);
      if (image == nullptr) return false;
      // The plain read worked where the shared one failed: the segment is unusable here.
      if (use_shm_) {
        if (shm_ != nullptr && image_ == shm_->image()) image_ = nullptr;
        shm_.reset();
        use_shm_ = false;
      }
      drop_plain();
      image_ = plain_ = image;
      whole_ = true;
    }
    if (image_->bits_per_pixel != 32) {
      drop_plain();
      image_ = nullptr;
      return false;
    }
    return true;
  }

  ChangedArea fetch_parts() {
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(d_.get(), parts_, &count);
    ChangedArea area = ChangedArea::nothing();
    if (rects == nullptr) {
      area.set_everything();
      return area;
    }
    for (int i = 0; i < count; ++i) area.add({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    XFree(rects);
    return area;
  }

  ScreenPixels pixels(bool fresh, const ChangedArea& changed) const {
    const std::size_t length = std::size_t(image_->bytes_per_line) * std::size_t(image_->height);
    return ScreenPixels{{reinterpret_cast<const uint8_t*>(image_->data), length},
                        static_cast<uint32_t>(image_->bytes_per_line),
                        static_cast<uint32_t>(image_->width),
                        static_cast<uint32_t>(image_->height),
                        0,
                        0,
                        fresh,
                        changed};
  }

  void drop_plain() {
    if (plain_ == nullptr) return;
    if (image_ == plain_) image_ = nullptr;
    XDestroyImage(plain_);
    plain_ = nullptr;
  }

  x11::DisplayPtr d_;
  Window root_;
  bool use_shm_ = false;
  int damage_event_ = 0;
  Damage damage_ = None;
  XserverRegion parts_ = None;  // the damage taken at each read
  // The next picture is new everywhere: the first, a new segment or a plain read (nothing
  // to compare it with), or one after a failed read (whose changes were taken).
  bool whole_ = true;
  std::unique_ptr<x11::ShmImage> shm_;
  XImage* plain_ = nullptr;  // a read without MIT-SHM, ours to free
  XImage* image_ = nullptr;  // the current picture: the shared image or plain_
  uint64_t reads_ = 0;
};

}  // namespace

std::unique_ptr<X11ScreenCapture> x11_screen_capture(const std::optional<std::string>& display_name) {
  x11::DisplayPtr d = x11::open_display(display_name);
  if (!d) return nullptr;
  return std::make_unique<ShmScreenCapture>(std::move(d));
}

}  // namespace vokari::platform
