#pragma once
// Packed screen pictures into the I420 buffers a video source hands to the media library,
// kept and written again once the library has let them go. Each buffer is brought up to
// date by converting only what changed since it last held a picture: a shared screen
// mostly changes in a few places from one frame to the next, and a fresh 1080p buffer a
// frame costs its whole conversion and 3 MB of new pages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "api/scoped_refptr.h"
#include "media/video/video_frame.h"
#include "utils/changed_area.h"

namespace rtc {
template <class T>
class RefCountedObject;
}
namespace webrtc {
class I420Buffer;
}

namespace vokari::media {

class I420Pictures {
 public:
  static constexpr std::size_t kBuffers = 4;

  I420Pictures();
  ~I420Pictures();
  I420Pictures(const I420Pictures&) = delete;
  I420Pictures& operator=(const I420Pictures&) = delete;

  // The picture (B, G, R, A rows of `stride` bytes in `pixels`, at least width x height;
  // width and height even and above 0) as an I420 buffer of width x height. It differs
  // from the picture handed in before it by `changed` (everything for the first, or after
  // a change of size). A buffer that the library still holds is never written: when all
  // are held, the picture goes into a new buffer that is not kept.
  I420Buffer convert(std::span<const uint8_t> pixels, uint32_t stride, uint32_t width, uint32_t height,
                     const ChangedArea& changed);

  // Pictures that went into a buffer of their own because every kept one was held.
  std::size_t unkept() const { return unkept_; }

 private:
  struct Slot {
    ::rtc::scoped_refptr<::rtc::RefCountedObject<webrtc::I420Buffer>> buffer;
    ChangedArea owed;  // what the slot's picture lacks of the newest one
  };
  std::array<Slot, kBuffers> slots_;
  std::size_t next_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::size_t unkept_ = 0;
};

}  // namespace vokari::media
