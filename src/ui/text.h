#pragma once
// Outside text on the screen: names, chat, file names, titles and failure texts come from
// other people or the system. They are drawn only through the painter's plain text calls
// (never as a format string, never inside a widget label), checked as UTF-8 first, and cut
// at the clip so that a huge text is never laid out past what shows.

#include <imgui.h>

#include <string>
#include <string_view>

namespace vokari::ui {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string clean_utf8(std::string_view text);

// The first character of `name` in upper case by the full Unicode mapping (one character
// may become up to three: "ß" gives "SS"); "?" for an empty name.
std::string avatar_letter(std::string_view name);

// `text` in lower case by the full Unicode mapping ("ESTÉREO" gives "estéreo"); invalid
// UTF-8 is cleaned first.
std::string lower_case(std::string_view text);

// The longest prefix of `text` (whole characters) whose advance at `size` fits in
// `max_width`; `text` must be valid UTF-8.
std::string_view fit_prefix(ImFont* font, float size, std::string_view text, float max_width);

// The width of one line of `text` at `size`, counting no further than `limit`.
float line_width(ImFont* font, float size, std::string_view text, float limit = 1e9f);

// Draws one line of outside text at `pos` (top-left), cleaned and cut at `clip`.
void draw_outside_text(ImDrawList* painter, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                       const ImVec4& clip);
// One line of the program's own text (valid UTF-8), cut at `clip`.
void draw_text(ImDrawList* painter, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
               const ImVec4& clip);

}  // namespace vokari::ui
