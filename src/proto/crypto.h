#pragma once
// The cryptographic primitives the protocol library is built on: XChaCha20-Poly1305,
// Ed25519 point decoding, signing and verification (with the secure random source and
// SHA-256/HKDF of utils). Thin, checked wrappers; the protocol rules live in the callers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/proto/types.h"
#include "utils/hkdf.h"
#include "utils/secure_random.h"

namespace vokari::proto {

using Nonce24 = std::array<std::uint8_t, 24>;

// XChaCha20-Poly1305 (IETF construction): ciphertext followed by the 16-byte tag, or
// nothing when the cipher refuses the input.
std::optional<Bytes> xchacha20poly1305_seal(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView plain);
// The inverse; nothing when the input is too short or authentication fails.
std::optional<Bytes> xchacha20poly1305_open(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView sealed);
// The two above without a buffer of their own. Sealing in place: the first
// `text.size() - 16` bytes are the plaintext; they become the ciphertext, and the tag
// fills the last 16 bytes. Opening writes `sealed.size() - 16` bytes to `out`, and nothing
// readable when authentication fails.
bool xchacha20poly1305_seal_in_place(const Key32& key, const Nonce24& nonce, ByteView aad,
                                     std::span<std::uint8_t> text);
bool xchacha20poly1305_open_to(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView sealed,
                               std::uint8_t* out);

// Whether `key` decodes as a point of the Ed25519 curve (RFC 8032 section 5.1.3): the
// y coordinate below 2^255 - 19, x recoverable, and not x = 0 with the sign bit set.
bool ed25519_point_decodes(const PublicKey& key);

// Ed25519 verification (RFC 8032, plain, cofactorless on the encoded R, the scalar half
// below the group order). The key must decode as a point; small-order keys are not
// singled out.
bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& sig);

namespace detail {
// Ed25519 verification for a key already known to decode as a point.
bool ed25519_verify_point_checked(const PublicKey& key, ByteView message, const Signature& sig);
}  // namespace detail

// Wipes a buffer in a way the compiler does not remove.
void wipe(std::span<std::uint8_t> bytes);

}  // namespace vokari::proto
