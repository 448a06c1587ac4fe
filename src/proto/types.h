#pragma once
// Key and identifier types of the protocol library.

#include <array>
#include <cstdint>

#include "utils/bytes.h"

namespace vokari::proto {

using ::vokari::Bytes;
using ::vokari::ByteView;

// An Ed25519 public key in its 32-byte encoding (a compressed Edwards point).
using PublicKey = std::array<std::uint8_t, 32>;
// A 32-byte symmetric key or seed.
using Key32 = std::array<std::uint8_t, 32>;
// The 32 random bytes that define a room.
using RoomSecret = std::array<std::uint8_t, 32>;
// The 16-byte room identifier derived from the room secret.
using RoomId = std::array<std::uint8_t, 16>;
// An Ed25519 signature.
using Signature = std::array<std::uint8_t, 64>;

}  // namespace vokari::proto
