#pragma once
// The one dark palette of the interface, and colour conversion for the toolkit's painter
// (which blends straight alpha).

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace vokari::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

namespace colour {
inline constexpr Rgb panel{28, 29, 31};
inline constexpr Rgb raised{43, 44, 48};
inline constexpr Rgb active{57, 59, 64};
inline constexpr Rgb line{51, 52, 57};
inline constexpr Rgb field{33, 34, 37};
inline constexpr Rgb text{237, 237, 238};
inline constexpr Rgb soft_text{196, 197, 201};
inline constexpr Rgb muted_text{148, 150, 156};
inline constexpr Rgb dark_text{23, 24, 26};
inline constexpr Rgb light{241, 241, 242};
inline constexpr Rgb danger{229, 83, 75};
inline constexpr Rgb good{76, 195, 138};
inline constexpr Rgb warm_red{240, 101, 93};
inline constexpr Rgb white{255, 255, 255};
}  // namespace colour

// A channel computed as a float, clamped to 0 .. 255 and truncated.
inline std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

inline ImU32 opaque(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// A premultiplied colour as the painter's straight-alpha colour (fully transparent when
// alpha is 0). A channel brighter than alpha allows is clamped.
inline ImU32 from_premultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return IM_COL32(0, 0, 0, 0);
  auto un = [a](std::uint8_t c) {
    return static_cast<std::uint8_t>(std::min(255.0f, std::round(static_cast<float>(c) * 255.0f / a)));
  };
  return IM_COL32(un(r), un(g), un(b), a);
}

// `c` at opacity `t` (0 .. 1) as the painter draws it: the premultiplied channels
// rounded to the nearest integer, then converted.
inline ImU32 with_opacity(Rgb c, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto pm = [t](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(static_cast<float>(v) * t)); };
  return from_premultiplied(pm(c.r), pm(c.g), pm(c.b), static_cast<std::uint8_t>(std::lround(255.0f * t)));
}

// The clear colour: the panel colour as fractions.
inline constexpr float kClearRed = 0.110f;
inline constexpr float kClearGreen = 0.114f;
inline constexpr float kClearBlue = 0.122f;

// The toolkit's dark style with the program's entries.
void apply_style(ImGuiStyle& style);

}  // namespace vokari::ui
