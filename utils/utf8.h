#pragma once
// The program's one UTF-8 check: well-formed sequences only (shortest forms, no
// surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string_view>

#include "utils/bytes.h"

namespace vokari {

// How the bytes at s[i] (i < s.size()) read: `length` bytes of one valid sequence or,
// when they are none (`length` 0), `error_len`: the bytes of the invalid sequence (its
// lead byte and the continuation bytes that fit, 1 to 3), or nothing when the input ends
// inside a sequence that was valid so far.
struct Utf8Sequence {
  std::size_t length = 0;
  std::optional<std::size_t> error_len;
};
Utf8Sequence utf8_sequence_at(ByteView s, std::size_t i);
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// The first invalid sequence of `s`: the bytes of valid text before it, and its error
// length as above. Nothing when all of `s` is valid.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};
std::optional<Utf8Error> first_utf8_error(ByteView s);

inline bool is_valid_utf8(std::string_view s) {
  return !first_utf8_error(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace vokari
