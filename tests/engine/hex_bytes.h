/*
 * Turns hex text into bytes by pairing its digits in the order they come.
 */
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace vokari::test {

// "00 07 AC 02" (blanks ignored) to bytes.
inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The first digit of a pair, or -1 while none is waiting.
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // For "AC", hi is 10 and v is 12: 10 * 16 + 12 = 172.
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace vokari::test
