#pragma once
// The rectangle of the picture being shared, on the virtual desktop in pixels, behind its
// own mutex: the share sender writes it, the pointer thread, remote input and the window
// read it. All zero until a share writes it.

#include <mutex>

#include "platform/input/remote_input.h"

namespace vokari::engine {

using ShareArea = platform::ScreenRect;

// The share area behind its own mutex, shared with the pointer thread and the window.
class SharedShareArea {
 public:
  void set(ShareArea area) {
    std::lock_guard lock(mutex_);
    area_ = area;
  }
  ShareArea get() const {
    std::lock_guard lock(mutex_);
    return area_;
  }

 private:
  mutable std::mutex mutex_;
  ShareArea area_;
};

}  // namespace vokari::engine
