/*
 * Builds the exact bytes that get signed for an open-room request and for an update manifest,
 * signs the first and verifies the second. Each layout is built in one function, since a single
 * differing byte makes a signature fail.
 */
#include "src/proto/signatures.h"

#include <algorithm>

#include "src/proto/crypto.h"
#include "src/proto/labels.h"

namespace vokari::proto {

namespace {

// Returns -1 for other characters, so the caller can tell a bad digit from the value 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::array<std::uint8_t, 44> open_room_bytes(const RoomId& room_id, std::uint64_t time) {
  std::array<std::uint8_t, 44> out{};
  std::copy(kOpenRoomLabel.begin(), kOpenRoomLabel.end(), out.begin());
  // The id fills bytes 20 to 35, which leaves 36 to 43 for the time.
  std::copy(room_id.begin(), room_id.end(), out.begin() + 20);
  // Lowest byte first: a time of 0x0102 stores 02 at 36, 01 at 37 and zeros after.
  for (int i = 0; i < 8; ++i) out[36 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  return out;
}

Signature sign_open_room(const Identity& identity, const RoomId& room_id, std::uint64_t time) {
  return identity.sign(open_room_bytes(room_id, time));
}

std::string manifest_signed_text(std::string_view version, std::string_view sha256_text) {
  std::string text(kUpdateLabel);
  text += '|';
  text += version;
  text += '|';
  text += sha256_text;
  return text;
}

bool verify_update_manifest_with_key(const PublicKey& key, std::string_view version, std::string_view sha256_text,
                                     std::string_view signature_text) {
  // Checked first, so that index 2 * i + 1, at most 127, stays inside the text.
  if (signature_text.size() != 128) return false;
  Signature sig{};
  for (std::size_t i = 0; i < sig.size(); ++i) {
    const int hi = hex_digit(signature_text[2 * i]);
    const int lo = hex_digit(signature_text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives 4 << 4 | 15, which is 0x4F.
    sig[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (!ed25519_point_decodes(key)) return false;
  const std::string text = manifest_signed_text(version, sha256_text);
  return ed25519_verify(key, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, sig);
}

bool verify_update_manifest(std::string_view version, std::string_view sha256_text, std::string_view signature_text) {
  return verify_update_manifest_with_key(update_public_key(), version, sha256_text, signature_text);
}

}  // namespace vokari::proto
