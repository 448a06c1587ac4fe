#pragma once
// Conversions between I420 planes and packed 32-bit pixels. Each one checks the sizes of
// the caller's ranges before anything is written, then calls libyuv (BT.601, limited
// range). Layouts are named by the order of the channels in a 32-bit word: ARGB is
// B, G, R, A in memory, BGRA is A, R, G, B, ABGR is R, G, B, A, RGBA is A, B, G, R.
//
// A range too short for stride x |height| rows (chroma: (|height| + 1) / 2 rows) stops
// the program: it is a fault of the call, never a result. A negative height flips the
// image vertically, as libyuv does.

#include <cstdint>
#include <span>

namespace vokari::media {

void i420_to_argb(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height);
void i420_to_bgra(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height);
void i420_to_abgr(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height);
void i420_to_rgba(std::span<const uint8_t> src_y, uint32_t src_stride_y, std::span<const uint8_t> src_u,
                  uint32_t src_stride_u, std::span<const uint8_t> src_v, uint32_t src_stride_v, std::span<uint8_t> dst,
                  uint32_t dst_stride, int32_t width, int32_t height);

// Packed B, G, R, A pixels (libyuv's ARGB) to I420.
void packed_to_i420(std::span<const uint8_t> src, uint32_t src_stride, std::span<uint8_t> dst_y, uint32_t dst_stride_y,
                    std::span<uint8_t> dst_u, uint32_t dst_stride_u, std::span<uint8_t> dst_v, uint32_t dst_stride_v,
                    int32_t width, int32_t height);

}  // namespace vokari::media
