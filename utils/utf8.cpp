#include "utils/utf8.h"

namespace vokari {

Utf8Sequence utf8_sequence_at(ByteView s, std::size_t i) {
  const std::uint8_t c = s[i];
  if (c < 0x80) return {1, std::nullopt};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1};
  }
  // Count the continuation bytes that are valid; an invalid one ends the sequence.
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, std::nullopt};
    const std::uint8_t d = s[i + k];
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {0, k};
  }
  return {width, std::nullopt};
}

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  return utf8_sequence_at(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()), i);
}

std::optional<Utf8Error> first_utf8_error(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(s, i);
    if (seq.length == 0) return Utf8Error{i, seq.error_len};
    i += seq.length;
  }
  return std::nullopt;
}

}  // namespace vokari
