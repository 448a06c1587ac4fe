/*
 * Turns the hexadecimal key text given by the build into the PublicKey that update_public_key()
 * returns, wholly at compile time, so a malformed key stops the build instead of failing at run
 * time.
 */
#include "src/proto/labels.h"

#include <string_view>

#ifndef VOKARI_UPDATE_PUBLIC_KEY_HEX
#error "VOKARI_UPDATE_PUBLIC_KEY_HEX must be defined by the build"
#endif

namespace vokari::proto {

namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool valid_key_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

constexpr std::string_view kKeyHex = VOKARI_UPDATE_PUBLIC_KEY_HEX;
static_assert(valid_key_hex(kKeyHex), "VOKARI_UPDATE_PUBLIC_KEY must be 64 hexadecimal characters");

constexpr PublicKey parse_key(std::string_view s) {
  PublicKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    // Two digits make one byte, high half first: "1f" gives 1 << 4 | 15 = 31. The static_assert
    // above has already ruled out a -1 from hex_value.
    k[i] = static_cast<std::uint8_t>(hex_value(s[2 * i]) << 4 | hex_value(s[2 * i + 1]));
  }
  return k;
}

constexpr PublicKey kUpdateKey = parse_key(kKeyHex);

}  // namespace

const PublicKey& update_public_key() { return kUpdateKey; }

}  // namespace vokari::proto
