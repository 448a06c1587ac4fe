/*
 * Converts between UTF-8 and code points, and trims or shortens text by stepping over whole
 * decoded characters, so a cut never lands inside a well-formed sequence. The trimming and
 * shortening functions return views into the caller's text, which must outlive them.
 */
#include "src/proto/unicode.h"

#include <vector>

#include "utils/utf8.h"

namespace vokari::proto {

Utf8Char decode_utf8_at(std::string_view s, std::size_t pos) {
  const std::size_t len = utf8_sequence_at(s, pos).length;
  // The length is 1 rather than 0 so that loops adding it to their position always move on.
  if (len == 0) return {0xFFFD, 1};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  // The lead byte's payload bits, then six bits per continuation byte.
  char32_t cp = len == 1 ? p[0] : p[0] & (0x7F >> len);
  // For E2 82 AC the lead byte leaves 2, then 2 << 6 | 0x02 is 0x82, and 0x82 << 6 | 0x2C is
  // 0x20AC.
  for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[k] & 0x3F);
  return {cp, len};
}

// The inverse of the decoding: 0xE9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Char c = decode_utf8_at(s, i);
    if (!is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  // Walk forwards (malformed bytes decode one at a time), remembering where the last
  // character that is not white space ends.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    Utf8Char c = decode_utf8_at(s, i);
    i += c.len;
    // For "a b " `end` goes to 1, then 3, and stays there; text of white space alone leaves it at
    // 0.
    if (!is_white_space(c.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view first_characters(std::string_view s, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < s.size(); ++n) end += decode_utf8_at(s, end).len;
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

}  // namespace vokari::proto
