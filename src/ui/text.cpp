/*
 * Repairs, re-cases, measures and draws text. Outside text is first made valid UTF-8, and only
 * then do the ICU case mappings or the width walk read it. Measuring and drawing share one
 * character walk, so a prefix and its width agree. Nothing is kept between calls, and a failed
 * case mapping falls back to the cleaned text, or its first character, in its original case.
 */
#include "src/ui/text.h"

#include <imgui_internal.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "utils/utf8.h"

namespace vokari::ui {

std::string clean_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.length > 0) {
      out.append(text.substr(i, seq.length));
      i += seq.length;
    } else {
      out.append("\xEF\xBF\xBD");
      // Without an error length the rest of the text is consumed, so one replacement stands for
      // the whole tail and the loop ends.
      i += seq.error_len.value_or(text.size() - i);
    }
  }
  return out;
}

std::string avatar_letter(std::string_view name) {
  const std::string clean = clean_utf8(name);
  if (clean.empty()) return "?";
  // After U8_NEXT, `offset` is the byte length of the first character, which the fallbacks below
  // use to return it unchanged.
  UChar32 c = 0;
  std::int32_t offset = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(clean.data()), offset, static_cast<std::int32_t>(clean.size()), c);
  if (c < 0) return "?";
  // A code point above U+FFFF takes two UTF-16 units, hence the room for a surrogate pair.
  UChar source[2];
  std::int32_t source_len = 0;
  U16_APPEND_UNSAFE(source, source_len, c);
  UChar upper[8];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToUpper(upper, 8, source, source_len, "", &status);
  std::string out;
  if (U_FAILURE(status) || n <= 0) return std::string(clean.substr(0, static_cast<std::size_t>(offset)));
  char bytes[32];
  std::int32_t len = 0;
  UErrorCode status2 = U_ZERO_ERROR;
  u_strToUTF8(bytes, sizeof bytes, &len, upper, n, &status2);
  if (U_FAILURE(status2)) return std::string(clean.substr(0, static_cast<std::size_t>(offset)));
  return std::string(bytes, static_cast<std::size_t>(len));
}

std::string lower_case(std::string_view text) {
  const std::string clean = clean_utf8(text);
  if (clean.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  // This call only measures: with no buffer, ICU reports an overflow and still sets `units`, so
  // that status is expected and not a failure.
  u_strFromUTF8(nullptr, 0, &units, clean.data(), static_cast<std::int32_t>(clean.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return clean;
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  // ICU functions return at once when handed a failing status, so the overflow from measuring must
  // be cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), units, nullptr, clean.data(), static_cast<std::int32_t>(clean.size()), &status);
  if (U_FAILURE(status)) return clean;
  // Lower-casing may lengthen the text (a few characters become two or three).
  std::u16string lower(wide.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  const std::int32_t n = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                                      static_cast<std::int32_t>(wide.size()), "", &status);
  if (U_FAILURE(status)) return clean;
  std::string out;
  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), n, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return clean;
  out.resize(static_cast<std::size_t>(bytes));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), bytes, nullptr, lower.data(), n, &status);
  if (U_FAILURE(status)) return clean;
  return out;
}

namespace {

// Walks the characters of `text`, adding advances, until `max_width` would be passed.
std::size_t walk(ImFont* font, float size, std::string_view text, float max_width, float* width) {
  // Advances are stored at the font's own size. With FontSize 16 and `size` 12, an advance of 10
  // counts as 7.5; a `max_width` of 20 then takes two such characters (15) and stops before the
  // third (22.5).
  const float scale = size / font->FontSize;
  float x = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, text.data() + i, text.data() + text.size());
    if (n <= 0) break;
    // Characters above U+FFFF are measured with the replacement character's advance.
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD)) * scale;
    if (x + advance > max_width) break;
    x += advance;
    i += static_cast<std::size_t>(n);
  }
  if (width) *width = x;
  return i;
}

}  // namespace

// The result views the caller's bytes, so it lives only as long as they do.
std::string_view fit_prefix(ImFont* font, float size, std::string_view text, float max_width) {
  return text.substr(0, walk(font, size, text, max_width, nullptr));
}

float line_width(ImFont* font, float size, std::string_view text, float limit) {
  float w = 0;
  walk(font, size, text, limit, &w);
  return w;
}

void draw_text(ImDrawList* painter, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
               const ImVec4& clip) {
  // The font check must come first, since measuring reads the font's size.
  if (font == nullptr || text.empty()) return;
  // Only what can show is laid out: the characters up to the clip's right edge (plus
  // one, which the clip cuts).
  const float room = std::max(0.0f, clip.z - pos.x) + size;
  const std::string_view shown = fit_prefix(font, size, text, room);
  painter->AddText(font, size, pos, colour, shown.data(), shown.data() + shown.size(), 0.0f, &clip);
}

void draw_outside_text(ImDrawList* painter, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
                       const ImVec4& clip) {
  // Only a line's worth is examined: enough bytes for the widest screen at any size.
  const std::string clean = clean_utf8(text.substr(0, std::min<std::size_t>(text.size(), 4096)));
  // A line break ends the line.
  const std::string_view line = std::string_view(clean).substr(0, clean.find('\n'));
  draw_text(painter, font, size, pos, colour, line, clip);
}

}  // namespace vokari::ui
