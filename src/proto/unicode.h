#pragma once
// Small Unicode helpers over UTF-8 text: decoding scalar values, the White_Space set,
// trimming.

#include <cstddef>
#include <string>
#include <string_view>

namespace vokari::proto {

// One decoded character: its scalar value and its length in bytes. A malformed
// sequence decodes as U+FFFD of length 1.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
};
Utf8Char decode_utf8_at(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// The first `count` characters of `s` (all of it when shorter); a malformed byte counts
// as one character.
std::string_view first_characters(std::string_view s, std::size_t count);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `s` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Whether `cp` belongs to the character before it and must never be cut from it: a mark
// of any script (general categories Mn, Mc and Me), a variation selector, an emoji
// skin-tone modifier or a tag character.
bool joins_previous_character(char32_t cp);

}  // namespace vokari::proto
