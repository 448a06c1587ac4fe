/*
 * Converts each rectangle of the changed area on its own with libyuv, leaving the rest of the
 * output planes as they were.
 */
#include "src/hwenc/nv12_convert.h"

#include "libyuv/convert_from_argb.h"

namespace vokari::hwenc {

void convert_to_nv12(const BgraPicture& picture, const ChangedArea& area, const Nv12Planes& out, uint32_t width,
                     uint32_t height) {
  const ChangedArea inside = area.within(static_cast<int32_t>(width), static_cast<int32_t>(height));
  for (const AreaRect& r : inside.rects()) {
    // Even left and top (see ChangedArea::within): the chroma row and pair start there.
    const std::size_t left = static_cast<std::size_t>(r.left), top = static_cast<std::size_t>(r.top);
    // A chroma row serves two picture rows, and a U/V pair takes two bytes for two pixels, so left
    // 6, top 4 starts at chroma row 2, byte 6.
    libyuv::ARGBToNV12(picture.pixels.data() + top * picture.stride + left * 4, static_cast<int>(picture.stride),
                       out.y + top * static_cast<std::size_t>(out.y_stride) + left, out.y_stride,
                       out.uv + top / 2 * static_cast<std::size_t>(out.uv_stride) + left, out.uv_stride, r.width,
                       r.height);
  }
}

}  // namespace vokari::hwenc
