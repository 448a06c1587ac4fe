#pragma once
// The interface's line glyphs: each an ordered list of open polylines in a 24 × 24 box
// centred on (12, 12); curves are already divided into short segments.

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace vokari::ui {

using Polyline = std::vector<ImVec2>;
using Glyph = std::vector<Polyline>;

enum class GlyphName : std::uint8_t {
  Microphone,
  MicrophoneOff,
  Screen,
  Phone,
  Gear,
  Pen,
  Eraser,
  FullScreen,
  Chat,
  People,
  Pointer,
  Link,
  Cross,
  Speaker,
  SpeakerOff,
  ChevronDown,
  ChevronUp,
  OpenWindow,
  BackArrow,
};
inline constexpr int kGlyphCount = 19;

const Glyph& glyph(GlyphName name);

// The points a stroke of `line` needs with its box shrunk by `scale` and its centre at
// `centre`: the curves are divided finely enough for the largest size, so at the usual
// sizes many of their points lie closer than a pixel apart, and each costs the stroke six
// triangles. A point is left out where the stroke passes within 0.08 px of it anyway; the
// first and last points always stay.
void place_stroke(const Polyline& line, ImVec2 centre, float scale, std::vector<ImVec2>& out);

// Strokes `g` with its box shrunk by `scale` and its centre at `centre`.
void draw_glyph(ImDrawList* painter, const Glyph& g, ImVec2 centre, float scale, float width, ImU32 colour);

}  // namespace vokari::ui
