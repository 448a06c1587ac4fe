#pragma once
// Fixed texts that every client must agree on: the context labels that start each
// signed byte string, and the built-in update public key. Defined here and nowhere else.

#include <string_view>

#include "src/proto/types.h"

namespace vokari::proto {

// Starts the signed bytes of every envelope (15 printable ASCII bytes).
inline constexpr std::string_view kEnvelopeLabel = "vokari-envelope";
// Starts the signed bytes of an open-room request; the signalling server expects it
// (20 printable ASCII bytes).
inline constexpr std::string_view kOpenRoomLabel = "vokari-open-room-req";
// Starts the signed text of an update manifest; the signing side uses the same one
// (17 printable ASCII bytes).
inline constexpr std::string_view kUpdateLabel = "vokari-update-sig";

static_assert(kEnvelopeLabel.size() == 15);
static_assert(kOpenRoomLabel.size() == 20);
static_assert(kUpdateLabel.size() == 17);

// The public half of the key that signs update manifests. Set at build time through the
// CMake cache variable VOKARI_UPDATE_PUBLIC_KEY (64 hexadecimal characters).
const PublicKey& update_public_key();

}  // namespace vokari::proto
