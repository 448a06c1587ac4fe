#include <algorithm>
#include <cmath>

#include "platform/x11/desktop_shell.h"

namespace vokari::platform {

namespace {

// The source cells [from, to) of one axis and how much of each a target cell covers.
struct Span {
  int first = 0;
  std::vector<double> weights;
};

// For target cell `t` of `count`, spread over `source` cells: the source interval it
// covers, cut into per-cell weights. A target cell smaller than a source cell takes the
// one cell it lies in.
Span cover(int t, int count, int source) {
  const double scale = static_cast<double>(source) / count;
  const double from = t * scale;
  const double to = (t + 1) * scale;
  Span s;
  s.first = std::clamp(static_cast<int>(std::floor(from)), 0, source - 1);
  const int last = std::clamp(static_cast<int>(std::ceil(to)) - 1, s.first, source - 1);
  for (int i = s.first; i <= last; ++i) {
    s.weights.push_back(std::max(0.0, std::min<double>(to, i + 1) - std::max<double>(from, i)));
  }
  return s;
}

}  // namespace

std::vector<std::uint8_t> fit_icon(const IconPixels& image, int side) {
  if (side <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4, 0);
  if (!image.usable()) return out;
  // The longer side fills the square; the other is scaled alike and centred.
  const int longer = std::max(image.width, image.height);
  const int w = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.width) * side / longer)));
  const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(image.height) * side / longer)));
  const int left = (side - w) / 2;
  const int top = (side - h) / 2;
  std::vector<Span> columns;
  for (int x = 0; x < w; ++x) columns.push_back(cover(x, w, image.width));
  for (int y = 0; y < h; ++y) {
    const Span rows = cover(y, h, image.height);
    for (int x = 0; x < w; ++x) {
      const Span& cols = columns[static_cast<std::size_t>(x)];
      double area = 0, alpha = 0, colour[3] = {0, 0, 0};
      for (std::size_t j = 0; j < rows.weights.size(); ++j) {
        const std::size_t row = static_cast<std::size_t>(rows.first) + j;
        for (std::size_t i = 0; i < cols.weights.size(); ++i) {
          const double weight = rows.weights[j] * cols.weights[i];
          const std::size_t at =
              (row * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(cols.first) + i) * 4;
          const double a = image.rgba[at + 3] * weight;
          area += weight;
          alpha += a;
          for (int c = 0; c < 3; ++c) colour[c] += image.rgba[at + static_cast<std::size_t>(c)] * a;
        }
      }
      std::uint8_t* px = &out[(static_cast<std::size_t>(top + y) * static_cast<std::size_t>(side) +
                               static_cast<std::size_t>(left + x)) *
                              4];
      if (alpha <= 0 || area <= 0) continue;
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround(std::min(255.0, colour[c] / alpha)));
      px[3] = static_cast<std::uint8_t>(std::lround(std::min(255.0, alpha / area)));
    }
  }
  return out;
}

}  // namespace vokari::platform
