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

constexpr std::size_t kTagLength = 16;  // XChaCha20-Poly1305

bool all_zero(const PublicKey& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

namespace {

// The bytes the signature covers before the payload.
constexpr std::size_t kSignedPrefix = 119;

void write_signed_prefix(std::uint8_t* p, const RoomId& room_id, const PublicKey& sender, const PublicKey& recipient,
                         std::uint64_t counter, std::uint64_t time, std::size_t payload_size) {
  p = std::copy(kEnvelopeLabel.begin(), kEnvelopeLabel.end(), p);
  p = std::copy(room_id.begin(), room_id.end(), p);
  p = std::copy(sender.begin(), sender.end(), p);
  p = std::copy(recipient.begin(), recipient.end(), p);
  p = put_u64le(p, counter);
  p = put_u64le(p, time);
  put_u64le(p, payload_size);
}

void encode_envelope_fields(Writer& w, const PublicKey& sender, const PublicKey& recipient, std::uint64_t counter,
                            std::uint64_t time, ByteView payload, const Signature& signature) {
  w.raw(sender);
  w.raw(recipient);
  w.u64(counter);
  w.u64(time);
  w.bytes(payload);
  w.signature(signature);
}

// An envelope whose payload is still in the decoded input.
struct EnvelopeView {
  PublicKey sender{};
  PublicKey recipient{};
  std::uint64_t counter = 0;
  std::uint64_t time = 0;
  ByteView payload;
  Signature signature{};
};

Decoded<EnvelopeView> decode_envelope_view(Reader& r) {
  VOKARI_TRY(sender, r.raw<32>());
  VOKARI_TRY(recipient, r.raw<32>());
  VOKARI_TRY(counter, r.u64());
  VOKARI_TRY(time, r.u64());
  VOKARI_TRY(payload, r.bytes_view());
  VOKARI_TRY(signature, r.signature());
  return EnvelopeView{sender, recipient, counter, time, payload, signature};
}

}  // namespace

void encode_envelope(Writer& w, const Envelope& e) {
  encode_envelope_fields(w, e.sender, e.recipient, e.counter, e.time, e.payload, e.signature);
}

Bytes encode_envelope(const Envelope& e) {
  Bytes out;
  Writer w(out);
  encode_envelope(w, e);
  return out;
}

Decoded<Envelope> decode_envelope(Reader& r) {
  VOKARI_TRY(v, decode_envelope_view(r));
  return Envelope{v.sender, v.recipient, v.counter, v.time, Bytes(v.payload.begin(), v.payload.end()), v.signature};
}

Decoded<Envelope> decode_envelope(ByteView bytes) {
  Reader r(bytes);
  return decode_envelope(r);
}

Bytes envelope_signed_bytes(const RoomId& room_id, const PublicKey& sender, const PublicKey& recipient,
                            std::uint64_t counter, std::uint64_t time, ByteView payload) {
  Bytes out(kSignedPrefix + payload.size());
  write_signed_prefix(out.data(), room_id, sender, recipient, counter, time, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + kSignedPrefix);
  return out;
}

namespace {

// Sealing, with the nonce drawn at its step unless one is given. The payload is encoded
// once, after room for the signed prefix (so the signed bytes need no copy), copied once
// into the envelope, and encrypted there.
std::expected<Bytes, SealError> seal(const RoomKeys& keys, const Identity& sender, const PublicKey& recipient,
                                     std::uint64_t counter, std::uint64_t time, const RoomPayload& payload,
                                     const Nonce24* given_nonce) {
  KeyCopy key(keys.seal_key);
  Bytes signed_bytes(kSignedPrefix);
  {
    Writer w(signed_bytes);
    encode_room_payload(w, payload);
  }
  const ByteView encoded = ByteView(signed_bytes).subspan(kSignedPrefix);
  if (encoded.size() > kMaxSealedPayload) return std::unexpected(SealError::TooLarge);
  const PublicKey from = sender.public_key();
  write_signed_prefix(signed_bytes.data(), keys.room_id, from, recipient, counter, time, encoded.size());
  const Signature signature = sender.sign(signed_bytes);

  Nonce24 nonce{};
  if (given_nonce != nullptr) {
    nonce = *given_nonce;
  } else {
    random_bytes(nonce);
  }
  // Nonce, envelope (two keys, three varints, the payload, the signature), tag.
  Bytes out;
  out.reserve(nonce.size() + 64 + 30 + encoded.size() + 65 + kTagLength);
  out.insert(out.end(), nonce.begin(), nonce.end());
  {
    Writer w(out);
    encode_envelope_fields(w, from, recipient, counter, time, encoded, signature);
  }
  out.resize(out.size() + kTagLength);
  if (!xchacha20poly1305_seal_in_place(key.get(), nonce, keys.room_id, std::span(out).subspan(nonce.size())))
    return std::unexpected(SealError::Decrypt);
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
  if (sealed.size() < 24 + kTagLength) return std::unexpected(SealError::Decrypt);
  // 2. Decrypt, after room for the signed prefix (step 5 writes it before the payload).
  Nonce24 nonce{};
  std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
  const ByteView cipher = sealed.subspan(24);
  Bytes buffer(kSignedPrefix + cipher.size() - kTagLength);
  if (!xchacha20poly1305_open_to(key.get(), nonce, keys.room_id, cipher, buffer.data() + kSignedPrefix))
    return std::unexpected(SealError::Decrypt);
  // 3. Envelope; bytes after it are ignored.
  Reader reader(ByteView(buffer).subspan(kSignedPrefix));
  auto env = decode_envelope_view(reader);
  if (!env) return std::unexpected(SealError::Decode);
  // 4 and 5. Sender key and signature. The envelope's fields before the payload (at
  // least 67 bytes, read already) and the room left before them make way for the signed
  // prefix.
  if (!ed25519_point_decodes(env->sender)) return std::unexpected(SealError::BadSignature);
  std::uint8_t* const prefix = buffer.data() + (env->payload.data() - buffer.data()) - kSignedPrefix;
  write_signed_prefix(prefix, keys.room_id, env->sender, env->recipient, env->counter, env->time, env->payload.size());
  if (!detail::ed25519_verify_point_checked(env->sender, ByteView(prefix, kSignedPrefix + env->payload.size()),
                                            env->signature)) {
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
  return OpenedMessage{std::move(*payload), env->sender, env->counter};
}

std::optional<std::uint64_t> ReplayTable::highest(const PublicKey& sender) const {
  auto it = table_.find(sender);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vokari::proto
