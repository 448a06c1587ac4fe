/*
 * Turns hex text into bytes and bytes back into lowercase hex, throwing std::invalid_argument on
 * malformed text so that a mistyped test vector is not silently shortened.
 */
#pragma once
// Hexadecimal helpers for the protocol tests.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/proto/types.h"

namespace vokari::proto::testkit {

// "80 01" or "8001" to bytes; blanks are ignored.
inline Bytes hex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  // Holds the first digit of a pair, or -1 between bytes; "8 0" still gives 0x80, as a skipped
  // blank leaves it alone.
  int hi = -1;
  for (char c : s) {
    if (c == ' ' || c == '\n') continue;
    int v = nibble(c);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view s) {
  Bytes b = hex(s);
  // Checked before the copy, which would otherwise write past `out` when the text is too long.
  if (b.size() != N) throw std::invalid_argument("hex length");
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

inline std::string to_hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto v : b) {
    // High digit first, keeping leading zeros: 0x0a gives "0a", which hex() reads back.
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s;
}

}  // namespace vokari::proto::testkit
