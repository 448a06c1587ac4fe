#pragma once
// Single lines of the call screen's texts, anchored as the screens lay them out: left or
// right edge at x, vertically centred on a line. Outside text (names, chat, codec and
// encoder names) is cleaned and cut at the clip; the program's own texts pass as they are.

#include <imgui.h>

#include <string_view>

#include "src/ui/host/fonts.h"
#include "src/ui/palette.h"
#include "src/ui/text.h"
#include "src/ui/widgets.h"

namespace vokari::ui {

// The longest outside text a single line ever lays out (a name of megabytes is cut first).
inline constexpr std::size_t kMaxLineBytes = 4096;

inline ImVec4 no_clip_rect() { return {-1e9f, -1e9f, 1e9f, 1e9f}; }

// Top of a line of `size` whose middle is at `cy`.
inline float line_top(float cy, float size) { return cy - size / 2 - 1.0f; }

inline void text_left(ImDrawList* painter, ImFont* f, float size, float x, float cy, ImU32 c, std::string_view text,
                      const ImVec4& clip = no_clip_rect()) {
  draw_outside_text(painter, f, size, {x, line_top(cy, size)}, c, text.substr(0, kMaxLineBytes), clip);
}

inline void text_right(ImDrawList* painter, ImFont* f, float size, float right, float cy, ImU32 c,
                       std::string_view text, const ImVec4& clip = no_clip_rect()) {
  const std::string clean = clean_utf8(text.substr(0, kMaxLineBytes));
  const float w = line_width(f, size, clean);
  draw_text(painter, f, size, {right - w, line_top(cy, size)}, c, clean, clip);
}

}  // namespace vokari::ui
