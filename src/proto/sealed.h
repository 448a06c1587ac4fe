#pragma once
// Sealed room messages: a signed envelope around one room payload, encrypted under the
// room's seal key. The relay and the media server see neither the content nor the sender.
//
// Wire form: a 24-byte nonce, then the encoded envelope encrypted with
// XChaCha20-Poly1305 (associated data: the room identifier) and its 16-byte tag.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "src/proto/codec.h"
#include "src/proto/crypto.h"
#include "src/proto/keys.h"
#include "src/proto/payload.h"
#include "src/proto/types.h"

namespace vokari::proto {

// The signed inner record of a sealed message.
struct Envelope {
  PublicKey sender{};
  PublicKey recipient{};  // all zeros: everyone in the room
  std::uint64_t counter = 0;
  std::uint64_t time = 0;  // sender's clock, whole Unix seconds
  Bytes payload;           // the encoded RoomPayload
  Signature signature{};
  bool operator==(const Envelope&) const = default;
};

void encode_envelope(Writer& w, const Envelope& e);
Bytes encode_envelope(const Envelope& e);
Decoded<Envelope> decode_envelope(Reader& r);
Decoded<Envelope> decode_envelope(ByteView bytes);

// The bytes the envelope's signature covers: the envelope label, room id, sender,
// recipient, then counter, time and the payload length as u64 little-endian, then the
// payload (119 + n bytes).
Bytes envelope_signed_bytes(const RoomId& room_id, const PublicKey& sender, const PublicKey& recipient,
                            std::uint64_t counter, std::uint64_t time, ByteView payload);

// Why a sealed message is refused; the numbers are the reported codes.
enum class SealError : std::uint8_t {
  Decrypt = 1,       // shorter than 24 bytes, authentication failed, or the cipher refused
  Decode = 2,        // the envelope or the payload in it does not decode
  BadSignature = 3,  // the sender is not a valid key, or the signature does not verify
  TooLarge = 4,      // a size limit was passed
  NotForMe = 5,      // addressed to someone else
  ClockSkew = 6,     // more than 300 seconds from the receiver's clock
  Replay = 7,        // counter not above the highest accepted from this sender
};

constexpr int code(SealError e) { return static_cast<int>(e); }

// Per sender, the highest counter accepted. One per road (relay, media room).
class ReplayTable {
 public:
  std::optional<std::uint64_t> highest(const PublicKey& sender) const;
  void accept(const PublicKey& sender, std::uint64_t counter) { table_[sender] = counter; }
  void clear() { table_.clear(); }
  std::size_t size() const { return table_.size(); }
  bool operator==(const ReplayTable&) const = default;

 private:
  std::map<PublicKey, std::uint64_t> table_;
};

struct OpenedMessage {
  RoomPayload payload;
  PublicKey sender{};
  // The sender's counter of the message.
  std::uint64_t counter = 0;
};

// Limits: the encoded payload a sender may seal, and the sealed input a receiver opens.
inline constexpr std::size_t kMaxSealedPayload = 49152;
inline constexpr std::size_t kMaxSealedInput = 65536;
// The largest accepted difference between sender's and receiver's clocks, in seconds.
inline constexpr std::uint64_t kMaxClockSkew = 300;

// Signs and encrypts one payload with a fresh nonce. Fails only with TooLarge or Decrypt.
std::expected<Bytes, SealError> seal_message(const RoomKeys& keys, const Identity& sender, const PublicKey& recipient,
                                             std::uint64_t counter, std::uint64_t time, const RoomPayload& payload);

// The same with a given nonce: only for fixed test vectors. A nonce must never be reused.
std::expected<Bytes, SealError> seal_message_with_nonce(const RoomKeys& keys, const Identity& sender,
                                                        const PublicKey& recipient, std::uint64_t counter,
                                                        std::uint64_t time, const RoomPayload& payload,
                                                        const Nonce24& nonce);

// Decrypts and checks one sealed message. On success the sender's counter is recorded in
// `replay`; any refusal leaves `replay` unchanged.
std::expected<OpenedMessage, SealError> open_sealed(const RoomKeys& keys, const PublicKey& own_key, std::uint64_t now,
                                                    ReplayTable& replay, ByteView sealed);

}  // namespace vokari::proto
