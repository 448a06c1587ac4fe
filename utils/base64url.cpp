/*
 * Converts between bytes and text at six bits a character. The encoder turns each three bytes into
 * four characters, then one or two left over into two or three. The allocating decoder sizes a
 * buffer and leaves all checking to `base64url_decode_to`.
 */
#include "utils/base64url.h"

namespace vokari {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(ByteView bytes) {
  std::string out;
  // Rounds up: 4 bytes give 18 / 3 = 6 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[v >> shift & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18 & 0x3F];
    out += kAlphabet[v >> 12 & 0x3F];
    if (rest == 2) out += kAlphabet[v >> 6 & 0x3F];
  }
  return out;
}

bool base64url_decode_to(std::string_view text, std::span<std::uint8_t> out, std::size_t& len) {
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  // Six characters give 3 + 1 = 4 bytes.
  const std::size_t n = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  if (out.size() < n) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t w = 0;
  for (char c : text) {
    const int v = value_of(c);
    // By now `out` may be partly written, while `len` is still untouched.
    if (v < 0) return false;  // also refuses '=', '+' and '/'
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[w++] = static_cast<std::uint8_t>(acc >> bits);
      // Keeps just the bits not yet written, so `acc` stays small and the final check sees only
      // leftovers: "QQ" leaves 0, "QR" leaves 1 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return false;  // the last character's unused bits carry something
  len = w;
  return true;
}

std::optional<Bytes> base64url_decode(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 2);
  std::size_t len = 0;
  if (!base64url_decode_to(text, out, len)) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace vokari
