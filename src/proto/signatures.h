#pragma once
// The open-room request signature and the update manifest check.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/proto/keys.h"
#include "src/proto/types.h"

namespace vokari::proto {

// The 44 signed bytes of an open request: the open-room label, the room id and the time
// (u64 little-endian).
std::array<std::uint8_t, 44> open_room_bytes(const RoomId& room_id, std::uint64_t time);

// Ed25519 signature of `open_room_bytes`.
Signature sign_open_room(const Identity& identity, const RoomId& room_id, std::uint64_t time);

// The signed text of an update manifest: the update label, "|", the version, "|" and the
// SHA-256 text.
std::string manifest_signed_text(std::string_view version, std::string_view sha256_text);

// Whether `signature_text` (128 hexadecimal characters, either case) is a good signature
// of the manifest under the built-in update public key.
bool verify_update_manifest(std::string_view version, std::string_view sha256_text, std::string_view signature_text);

// The same under a given key (the built-in one is a build setting; tests use their own).
bool verify_update_manifest_with_key(const PublicKey& key, std::string_view version, std::string_view sha256_text,
                                     std::string_view signature_text);

}  // namespace vokari::proto
