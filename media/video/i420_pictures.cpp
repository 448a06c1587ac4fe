/*
 * Converts packed pictures to I420 using a small ring of reusable buffers. Each call adds the new
 * change to what every slot owes, then picks a slot nobody else holds, converts only its owed area
 * and clears that debt. A slot skipped while held keeps collecting changes and catches up later.
 * When all slots are held, a one-off buffer takes the whole picture.
 */
#include "media/video/i420_pictures.h"

#include "api/video/i420_buffer.h"
#include "libyuv/convert_from_argb.h"
#include "media/factory/native.h"
#include "rtc_base/ref_counted_object.h"
#include "utils/fault.h"

namespace vokari::media {

namespace {

using Kept = ::rtc::RefCountedObject<webrtc::I420Buffer>;

// Converts `area` (even edges, inside the buffer) of the picture into `out`.
void convert_area(std::span<const uint8_t> pixels, uint32_t stride, const ChangedArea& area, webrtc::I420Buffer& out) {
  // Four bytes per packed pixel, and chroma at half resolution both ways: a rectangle at left 6,
  // top 4 starts 24 bytes into source row 4, and at column 3 of chroma row 2. Odd edges would
  // misplace the chroma.
  for (const AreaRect& r : area.rects()) {
    const std::size_t left = static_cast<std::size_t>(r.left), top = static_cast<std::size_t>(r.top);
    libyuv::ARGBToI420(pixels.data() + top * stride + left * 4, static_cast<int>(stride),
                       out.MutableDataY() + top * static_cast<std::size_t>(out.StrideY()) + left, out.StrideY(),
                       out.MutableDataU() + top / 2 * static_cast<std::size_t>(out.StrideU()) + left / 2, out.StrideU(),
                       out.MutableDataV() + top / 2 * static_cast<std::size_t>(out.StrideV()) + left / 2, out.StrideV(),
                       r.width, r.height);
  }
}

}  // namespace

I420Pictures::I420Pictures() = default;
I420Pictures::~I420Pictures() = default;

I420Buffer I420Pictures::convert(std::span<const uint8_t> pixels, uint32_t stride, uint32_t width, uint32_t height,
                                 const ChangedArea& changed) {
  // The last row needs only its pixels, not a full stride: 4 x 2 with stride 20 needs 20 + 16 = 36
  // bytes. Zero is rejected first, so height - 1 cannot wrap.
  if (width == 0 || height == 0 || (width | height) & 1u || width > 32767 || height > 32767 ||
      stride < std::size_t{width} * 4 || pixels.size() < std::size_t{stride} * (height - 1) + std::size_t{width} * 4)
    fault_stop("I420Pictures: a picture that does not fit its size");
  const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  if (width != width_ || height != height_) {
    // Buffers of the old size go as the library lets them go; none is written again.
    for (Slot& slot : slots_) slot = Slot{};
    width_ = width;
    height_ = height;
  } else {
    // Held slots are charged too; otherwise they would miss this change when reused.
    for (Slot& slot : slots_) slot.owed.add(changed);
  }

  // Starts after the slot used last: with next_ at 2 the order is 2, 3, 0, 1.
  for (std::size_t k = 0; k < kBuffers; ++k) {
    Slot& slot = slots_[(next_ + k) % kBuffers];
    if (!slot.buffer) {
      slot.buffer = ::rtc::scoped_refptr<Kept>(new Kept(w, h));
      // A default ChangedArea stands for the whole picture, which a buffer without content needs.
      slot.owed = ChangedArea();
    } else if (!slot.buffer->HasOneRef()) {
      continue;  // the library still reads it
    }
    next_ = (next_ + k + 1) % kBuffers;
    convert_area(pixels, stride, slot.owed.within(w, h), *slot.buffer);
    slot.owed = ChangedArea::nothing();
    return NativeDoor::make<I420Buffer>(::rtc::scoped_refptr<webrtc::VideoFrameBuffer>(slot.buffer));
  }

  ++unkept_;
  auto fresh = webrtc::I420Buffer::Create(w, h);
  // The slots' debts stay as they are, since none of them received this picture.
  convert_area(pixels, stride, ChangedArea().within(w, h), *fresh);
  return NativeDoor::make<I420Buffer>(::rtc::scoped_refptr<webrtc::VideoFrameBuffer>(fresh));
}

}  // namespace vokari::media
