/*
 * Converts I420 pictures to four packed 32-bit layouts, and ARGB back to I420, through libyuv,
 * which gets bare pointers and cannot see how long a buffer is. Each conversion therefore compares
 * every span with its stride times its rows first, then calls libyuv, then checks the result code.
 * The four I420 sources differ only in the libyuv function they hand to one shared helper. No
 * state is kept between calls.
 */
#include "media/video/colour.h"

#include <cstdlib>
#include <string>

#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "utils/fault.h"

namespace vokari::media {
namespace {

struct Rows {
  uint64_t rows;
  uint64_t chroma_rows;
};

// A negative height tells libyuv to flip the picture vertically, so only its magnitude counts for
// buffer sizes.
Rows rows_of(int32_t height) {
  // |INT32_MIN| does not fit a signed value; compute it in 64 bits.
  uint64_t rows = static_cast<uint64_t>(std::llabs(static_cast<long long>(height)));
  // An odd height still needs a chroma row for its last luma row, hence the rounding up: 5 or -5
  // gives 5 rows and 3 chroma rows.
  return {rows, (rows + 1) / 2};
}

// stride and rows are both below 2^32, so the product fits 64 bits.
bool covers(std::size_t size, uint32_t stride, uint64_t rows) {
  // Strides are in bytes and the last row counts in full: a packed stride of 5120 over 720 rows
  // asks for 3686400 bytes.
  return static_cast<uint64_t>(size) >= static_cast<uint64_t>(stride) * rows;
}

void check(bool ok, const char* text) {
  if (!ok) fault_stop(text);
}

// libyuv returns 0 on success and nonzero when it refuses its arguments, such as a height of 0,
// which passes the size checks because it needs no rows.
void check_result(int result) {
  if (result != 0) fault_stop("libyuv error: " + std::to_string(result));
}

using I420ToPacked = int (*)(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, uint8_t*, int, int, int);

void i420_to_packed(I420ToPacked fn, std::span<const uint8_t> src_y, uint32_t src_stride_y,
                    std::span<const uint8_t> src_u, uint32_t src_stride_u, std::span<const uint8_t> src_v,
                    uint32_t src_stride_v, std::span<uint8_t> dst, uint32_t dst_stride, int32_t width, int32_t height) {
  // The height keeps its sign for the libyuv call below; only the size checks use the magnitude.
  const Rows r = rows_of(height);
  check(covers(src_y.size(), src_stride_y, r.rows), "src_y isn't large enough");
  check(covers(src_u.size(), src_stride_u, r.chroma_rows), "src_u isn't large enough");
  check(covers(src_v.size(), src_stride_v, r.chroma_rows), "src_v isn't large enough");
  check(covers(dst.size(), dst_stride, r.rows), "dst isn't large enough");
  check_result(fn(src_y.data(), static_cast<int>(src_stride_y), src_u.data(), static_cast<int>(src_stride_u),
                  src_v.data(), static_cast<int>(src_stride_v), dst.data(), static_cast<int>(dst_stride), width,
                  height));
}

}  // namespace

void i420_to_argb(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height) {
  // libyuv names layouts by little-endian word, so ARGB lies in memory as B, G, R, A.
  i420_to_packed(&libyuv::I420ToARGB, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst, dst_stride,
                 width, height);
}

void i420_to_bgra(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height) {
  // In memory: A, R, G, B.
  i420_to_packed(&libyuv::I420ToBGRA, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst, dst_stride,
                 width, height);
}

void i420_to_abgr(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height) {
  // In memory: R, G, B, A.
  i420_to_packed(&libyuv::I420ToABGR, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst, dst_stride,
                 width, height);
}

void i420_to_rgba(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height) {
  // In memory: A, B, G, R.
  i420_to_packed(&libyuv::I420ToRGBA, src_y, src_stride_y, src_u, src_stride_u, src_v, src_stride_v, dst, dst_stride,
                 width, height);
}

// Despite the general name, the source must be in libyuv's ARGB order, the one i420_to_argb
// writes; another order would mix up the channels without an error.
void packed_to_i420(std::span<const uint8_t> src, uint32_t src_stride, std::span<uint8_t> dst_y, uint32_t dst_stride_y,
                    std::span<uint8_t> dst_u, uint32_t dst_stride_u, std::span<uint8_t> dst_v, uint32_t dst_stride_v,
                    int32_t width, int32_t height) {
  const Rows r = rows_of(height);
  check(covers(dst_y.size(), dst_stride_y, r.rows), "dst_y isn't large enough");
  check(covers(dst_u.size(), dst_stride_u, r.chroma_rows), "dst_u isn't large enough");
  check(covers(dst_v.size(), dst_stride_v, r.chroma_rows), "dst_v isn't large enough");
  check(covers(src.size(), src_stride, r.rows), "src isn't large enough");
  check_result(libyuv::ARGBToI420(src.data(), static_cast<int>(src_stride), dst_y.data(),
                                  static_cast<int>(dst_stride_y), dst_u.data(), static_cast<int>(dst_stride_u),
                                  dst_v.data(), static_cast<int>(dst_stride_v), width, height));
}

}  // namespace vokari::media
