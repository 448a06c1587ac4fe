#include "src/proto/sealed.h"

#include <algorithm>

#include "src/proto/labels.h"

namespace vokari::proto {

namespace {

std::uint8_t* put_u64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

// A working copy of the seal key, wiped on every path out of the operation.
class KeyCopy {
 public:
  explicit KeyCopy(const Key32& key) : key_(key) {}
  ~KeyCopy() { zeroize_key(key_); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  const Key32& get() const { return key_; }

 private:
  Key32 key_;
};

bool all_zero(const PublicKey& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void encode_envelope(Writer& w, const Envelope& e) {
  w.raw(e.sender);
  w.raw(e.recipient);
  w.u64(e.counter);
  w.u64(e.time);
  w.bytes(e.payload);
  w.signature(e.signature);
}

Bytes encode_envelope(const Envelope& e) {
  Bytes out;
  Writer w(out);
  encode_envelope(w, e);
  return out;
}

Decoded<Envelope> decode_envelope(Reader& r) {
  VOKARI_TRY(sender, r.raw<32>());
  VOKARI_TRY(recipient, r.raw<32>());
  VOKARI_TRY(counter, r.u64());
  VOKARI_TRY(time, r.u64());
  VOKARI_TRY(payload, r.bytes());
  VOKARI_TRY(signature, r.signature());
  return Envelope{sender, recipient, counter, time, std::move(payload), signature};
}

Decoded<Envelope> decode_envelope(ByteView bytes) {
  Reader r(bytes);
  return decode_envelope(r);
}

Bytes envelope_signed_bytes(const RoomId& room_id, const PublicKey& sender, const PublicKey& recipient,
                            std::uint64_t counter, std::uint64_t time, ByteView payload) {
  Bytes out(119 + payload.size());
  std::uint8_t* p = out.data();
  p = std::copy(kEnvelopeLabel.begin(), kEnvelopeLabel.end(), p);
  p = std::copy(room_id.begin(), room_id.end(), p);
  p = std::copy(sender.begin(), sender.end(), p);
  p = std::copy(recipient.begin(), recipient.end(), p);
  p = put_u64le(p, counter);
  p = put_u64le(p, time);
  p = put_u64le(p, payload.size());
  std::copy(payload.begin(), payload.end(), p);
  return out;
}

namespace {

// Sealing, with the nonce drawn at its step unless one is given.
std::expected<Bytes, SealError> seal(const RoomKeys& keys, const Identity& sender, const PublicKey& recipient,
                                     std::uint64_t counter, std::uint64_t time, const RoomPayload& payload,
                                     const Nonce24* given_nonce) {
  KeyCopy key(keys.seal_key);
  Envelope env;
  env.payload = encode_room_payload(payload);
  if (env.payload.size() > kMaxSealedPayload) return std::unexpected(SealError::TooLarge);
  env.sender = sender.public_key();
  env.recipient = recipient;
  env.counter = counter;
  env.time = time;
  env.signature = sender.sign(envelope_signed_bytes(keys.room_id, env.sender, recipient, counter, time, env.payload));
  const Bytes plain = encode_envelope(env);

  Nonce24 nonce{};
  if (given_nonce != nullptr) {
    nonce = *given_nonce;
  } else {
    random_bytes(nonce);
  }
  auto cipher = xchacha20poly1305_seal(key.get(), nonce, keys.room_id, plain);
  if (!cipher) return std::unexpected(SealError::Decrypt);
  Bytes out;
  out.reserve(nonce.size() + cipher->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), cipher->begin(), cipher->end());
  return out;
}

}  // namespace

std::expected<Bytes, SealError> seal_message_with_nonce(const RoomKeys& keys, const Identity& sender,
                                                        const PublicKey& recipient, std::uint64_t counter,
                                                        std::uint64_t time, const RoomPayload& payload,
                                                        const Nonce24& nonce) {
  return seal(keys, sender, recipient, counter, time, payload, &nonce);
}

std::expected<Bytes, SealError> seal_message(const RoomKeys& keys, const Identity& sender, const PublicKey& recipient,
                                             std::uint64_t counter, std::uint64_t time, const RoomPayload& payload) {
  return seal(keys, sender, recipient, counter, time, payload, nullptr);
}

std::expected<OpenedMessage, SealError> open_sealed(const RoomKeys& keys, const PublicKey& own_key, std::uint64_t now,
                                                    ReplayTable& replay, ByteView sealed) {
  KeyCopy key(keys.seal_key);
  // 1. Size.
  if (sealed.size() > kMaxSealedInput) return std::unexpected(SealError::TooLarge);
  if (sealed.size() < 24) return std::unexpected(SealError::Decrypt);
  // 2. Decrypt.
  Nonce24 nonce{};
  std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
  auto plain = xchacha20poly1305_open(key.get(), nonce, keys.room_id, sealed.subspan(24));
  if (!plain) return std::unexpected(SealError::Decrypt);
  // 3. Envelope; bytes after it are ignored.
  auto env = decode_envelope(*plain);
  if (!env) return std::unexpected(SealError::Decode);
  // 4 and 5. Sender key and signature.
  if (!ed25519_point_decodes(env->sender)) return std::unexpected(SealError::BadSignature);
  const Bytes signed_bytes =
      envelope_signed_bytes(keys.room_id, env->sender, env->recipient, env->counter, env->time, env->payload);
  if (!detail::ed25519_verify_point_checked(env->sender, signed_bytes, env->signature)) {
    return std::unexpected(SealError::BadSignature);
  }
  // 6. Addressee.
  if (!all_zero(env->recipient) && env->recipient != own_key) return std::unexpected(SealError::NotForMe);
  // 7. Clock.
  const std::uint64_t skew = env->time > now ? env->time - now : now - env->time;
  if (skew > kMaxClockSkew) return std::unexpected(SealError::ClockSkew);
  // 8. Counter.
  if (auto highest = replay.highest(env->sender); highest && *highest >= env->counter) {
    return std::unexpected(SealError::Replay);
  }
  // 9. Payload; bytes after it are ignored.
  auto payload = decode_room_payload(env->payload);
  if (!payload) return std::unexpected(SealError::Decode);
  // 10. Only a fully accepted message uses up its counter.
  replay.accept(env->sender, env->counter);
  return OpenedMessage{std::move(*payload), env->sender};
}

std::optional<std::uint64_t> ReplayTable::highest(const PublicKey& sender) const {
  auto it = table_.find(sender);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vokari::proto
