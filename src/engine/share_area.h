#pragma once
// The rectangle of the picture being shared, on the virtual desktop in pixels, behind its
// own mutex: the share sender writes it, the pointer thread, remote input and the window
// read it. All zero until a share writes it.

#include <cstdint>
#include <mutex>

#include "platform/input/remote_input.h"

namespace vokari::engine {

using ShareArea = platform::ScreenRect;

// The share area behind its own mutex, shared with the pointer thread and the window.
// Each share has a generation of its own: a replaced share's sender, still finishing its
// last capture, cannot write over the area of the share that replaced it.
class SharedShareArea {
 public:
  // A new share takes the area over: empty until it writes, and its generation.
  std::uint64_t begin_share() {
    std::lock_guard lock(mutex_);
    area_ = {};
    return ++generation_;
  }
  // Writes the area of the share of `generation`; false (nothing written) once another
  // share has begun.
  bool set(ShareArea area, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    area_ = area;
    return true;
  }
  // Writes the area of the current share.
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
  std::uint64_t generation_ = 0;
};

}  // namespace vokari::engine
