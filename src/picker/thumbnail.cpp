/*
 * Shrinks a captured picture to a small opaque R, G, B, A thumbnail by averaging a grid of point
 * samples per output pixel. Sample offsets are computed first, per column and per row, and the
 * pixel loop then only adds two offsets. The atomic version counter is the sole state shared
 * between calls.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "src/picker/share_source.h"

namespace vokari::picker {

namespace {
std::atomic<uint64_t> next_version{0};
}

std::shared_ptr<const PickerPreview> make_thumbnail(const uint8_t* pixels, std::size_t length, std::size_t stride,
                                                    uint32_t width, uint32_t height, uint32_t max_width) {
  auto out = std::make_shared<PickerPreview>();
  const uint64_t src_w = std::max<uint32_t>(width, 1);
  const uint32_t w = std::max<uint32_t>(std::min(width, max_width), 1);
  // The height keeps the aspect ratio, rounded down: 1920 x 1080 at most 640 wide gives 1080 * 640
  // / 1920 = 360. The product is taken in 64 bits so that it cannot overflow, and a very flat
  // picture still gets one row.
  const uint32_t h = std::max<uint32_t>(static_cast<uint32_t>(uint64_t{height} * w / src_w), 1);
  out->width = w;
  out->height = h;
  // Filling with 255 sets the alpha bytes here, because the loop below writes only the three
  // colours.
  out->pixels.assign(std::size_t{w} * h * 4, 255);
  const float sx = static_cast<float>(width) / static_cast<float>(w);
  const float sy = static_cast<float>(height) / static_cast<float>(h);
  // A scale of 3 gives k = 3, so 9 samples; a scale of 6 is capped at 4, so 16 samples spread over
  // the wider area.
  const uint32_t k = std::clamp<uint32_t>(static_cast<uint32_t>(std::ceil(sx)), 1, 4);
  const uint32_t k2 = k * k;
  const uint32_t last_x = width == 0 ? 0 : width - 1;
  const uint32_t last_y = height == 0 ? 0 : height - 1;
  // Where each output pixel's k x k samples lie, worked out once per column and per row
  // rather than per sample (a shared screen's preview is made 15 times a second).
  std::vector<std::size_t> xs(std::size_t{w} * k), ys(std::size_t{h} * k);
  for (uint32_t j = 0; j < w; ++j)
    for (uint32_t a = 0; a < k; ++a) {
      // Samples sit at the centres of k equal parts: with k = 3 and sx = 3, column 0 reads source
      // columns 0, 1 and 2 (from 0.5, 1.5, 2.5).
      const float fx = ((static_cast<float>(a) + 0.5f) / static_cast<float>(k) + static_cast<float>(j)) * sx;
      xs[std::size_t{j} * k + a] = std::size_t{std::min(static_cast<uint32_t>(fx), last_x)} * 4;
    }
  for (uint32_t i = 0; i < h; ++i)
    for (uint32_t bi = 0; bi < k; ++bi) {
      const float fy = ((static_cast<float>(bi) + 0.5f) / static_cast<float>(k) + static_cast<float>(i)) * sy;
      ys[std::size_t{i} * k + bi] = std::size_t{std::min(static_cast<uint32_t>(fy), last_y)} * stride;
    }
  for (uint32_t i = 0; i < h; ++i) {
    for (uint32_t j = 0; j < w; ++j) {
      uint32_t r = 0, g = 0, b = 0;
      for (uint32_t bi = 0; bi < k; ++bi) {
        const std::size_t y = ys[std::size_t{i} * k + bi];
        for (uint32_t a = 0; a < k; ++a) {
          const std::size_t o = y + xs[std::size_t{j} * k + a];
          if (pixels != nullptr && o + 2 < length) {
            r += pixels[o + 2];
            g += pixels[o + 1];
            b += pixels[o];
          }
        }
      }
      uint8_t* p = &out->pixels[(std::size_t{i} * w + j) * 4];
      // The divisor stays k2 even when samples were skipped, which is what makes them count as
      // black.
      p[0] = static_cast<uint8_t>(r / k2);
      p[1] = static_cast<uint8_t>(g / k2);
      p[2] = static_cast<uint8_t>(b / k2);
    }
  }
  out->version = next_version.fetch_add(1);
  out->source_width = width;
  out->source_height = height;
  return out;
}

}  // namespace vokari::picker
