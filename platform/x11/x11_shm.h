#pragma once
// An XImage whose pixels live in a shared-memory segment the X server writes into
// (MIT-SHM): made once for a size and reused for every read of that size.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vokari::platform::x11 {

// An image whose pixels live in a shared-memory segment the server writes into.
class ShmImage {
 public:
  static std::unique_ptr<ShmImage> create(Display* d, Visual* visual, int depth, uint32_t width, uint32_t height) {
    auto out = std::unique_ptr<ShmImage>(new ShmImage(d));
    out->image_ =
        XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &out->info_, width, height);
    if (out->image_ == nullptr) return nullptr;
    const std::size_t size = std::size_t(out->image_->bytes_per_line) * height;
    out->info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (out->info_.shmid < 0) return nullptr;
    void* addr = shmat(out->info_.shmid, nullptr, 0);
    // The segment goes away with its last attachment, even if this process dies.
    shmctl(out->info_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1)) return nullptr;
    out->info_.shmaddr = out->image_->data = static_cast<char*>(addr);
    out->info_.readOnly = False;
    if (!XShmAttach(d, &out->info_)) return nullptr;
    out->attached_ = true;
    XSync(d, False);
    return out;
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(d_, &info_);
      XSync(d_, False);
    }
    if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
    if (image_ != nullptr) {
      image_->data = nullptr;  // not Xlib's to free
      XDestroyImage(image_);
    }
  }
  XImage* image() const { return image_; }
  bool fits(uint32_t width, uint32_t height, int depth) const {
    return image_->width == static_cast<int>(width) && image_->height == static_cast<int>(height) &&
           image_->depth == depth;
  }

 private:
  explicit ShmImage(Display* d) : d_(d) {}
  Display* d_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

}  // namespace vokari::platform::x11
