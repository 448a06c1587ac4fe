#pragma once
// Room keys, the user's identity and invitation links.
//
// A room is defined by its 32-byte secret alone: the room identifier the signalling
// server sees, the key that seals participants' messages and the media key all derive
// from it. The secret travels only inside invitation links, with the public key of the
// person who opened the room.

#include <optional>
#include <string>
#include <string_view>

#include "src/proto/types.h"
#include "utils/base64url.h"

namespace vokari::proto {

struct RoomKeys {
  RoomId room_id{};
  Key32 seal_key{};   // XChaCha20-Poly1305 key of sealed room messages
  Key32 media_key{};  // shared key of the media room's end-to-end encryption
};

// HKDF-SHA256 of the secret (salt "zunder v1"; infos "room id", "seal key", "media key").
RoomKeys derive_room_keys(const RoomSecret& secret);

// The user's Ed25519 signing key. Only the seed is secret and only the seed is stored;
// the expanded signing key is kept beside it and wiped with it.
class Identity {
 public:
  Identity(const Identity& other);
  Identity& operator=(const Identity& other);
  ~Identity();

  const PublicKey& public_key() const { return public_key_; }
  const Key32& seed() const { return seed_; }

  // Plain Ed25519 (RFC 8032) signature of `message`. A signing failure is a fault of the
  // program and stops it.
  Signature sign(ByteView message) const;

 private:
  friend Identity identity_from_seed(const Key32& seed);
  Identity() = default;

  Key32 seed_{};
  PublicKey public_key_{};
  std::array<std::uint8_t, 64> secret_key_{};  // seed followed by the public key
};

// RFC 8032 key generation from a 32-byte seed; every seed is valid.
Identity identity_from_seed(const Key32& seed);
// A new identity from 32 bytes of the secure random source.
Identity generate_identity();

struct InviteLink {
  RoomSecret secret{};
  PublicKey inviter{};  // always decodes as an Ed25519 curve point
};

// The hosts that appear in the web forms of links.
struct LinkHosts {
  std::string signalling_host;  // the host name of the signalling server address
  std::string second_host;      // the second link host ("https://<host>/vokari/#...")
};

// "https://<signalling_host>/#" followed by the 86 base64url characters of secret and
// inviter.
std::string build_invite_link(const RoomSecret& secret, const PublicKey& inviter, std::string_view signalling_host);

// Reads one of the three link forms ("vokari://j/", "https://<signalling host>/#",
// "https://<second host>/vokari/#"), after trimming Unicode white space from both ends.
// A web form whose host is empty matches nothing. Any fault gives nothing; no detail is
// reported.
std::optional<InviteLink> parse_invite_link(std::string_view text, const LinkHosts& hosts);

// Overwrites a 32-byte key with zeros.
void zeroize_key(Key32& key);

}  // namespace vokari::proto
