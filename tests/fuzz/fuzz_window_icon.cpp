// The window icon's PNG decoder on any bytes. Invariants: it never crashes or leaks; an
// image it accepts has sides of 1 to the largest icon side and exactly width × height × 4
// bytes of RGBA; the same bytes always give the same answer.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/ui/host/window_icon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vokari::ui::host;
  const std::span<const std::uint8_t> png(data, size);
  const auto icon = decode_icon_png(png);
  if (!icon) return 0;
  if (icon->width < 1 || icon->width > kMaxIconSide || icon->height < 1 || icon->height > kMaxIconSide) std::abort();
  if (icon->rgba.size() != static_cast<std::size_t>(icon->width) * icon->height * 4) std::abort();
  const auto again = decode_icon_png(png);
  if (!again || again->rgba != icon->rgba) std::abort();
  return 0;
}
