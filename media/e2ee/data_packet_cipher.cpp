/*
 * Seals and opens data packets with the keys of a shared KeyRing, and converts a sealed payload to
 * the fixed-size data-track form. Encryption returns the IV and key index beside the ciphertext,
 * because decryption needs both to pick the key and authenticate. Key, cipher and format failures
 * come back as texts.
 */
#include "media/e2ee/data_packet_cipher.h"

#include <algorithm>

#include "utils/secure_random.h"

namespace vokari::media {

DataPacketCipher::DataPacketCipher(EncryptionAlgorithm algorithm, std::shared_ptr<KeyRing> keys)
    : algorithm_(algorithm), keys_(std::move(keys)) {}

std::expected<EncryptedPayload, std::string> DataPacketCipher::encrypt(std::string_view, std::uint32_t key_index,
                                                                       ByteView payload) {
  EncryptedPayload out;
  out.iv.resize(kIvLength);
  // The resize must come first: the buffer's size is what tells random_bytes how much to fill.
  random_bytes(out.iv);
  out.key_index = key_index;
  auto sealed = keys_->seal(key_index, out.iv, {}, payload);
  if (!sealed) {
    switch (sealed.error()) {
      case OpenOutcome::UnknownKeyIndex:
        return std::unexpected("Encryption failed: unknown key index " + std::to_string(key_index));
      case OpenOutcome::MissingKey:
        return std::unexpected("Encryption failed: no key at index " + std::to_string(key_index));
      default: return std::unexpected(std::string("Encryption failed: cipher error"));
    }
  }
  out.data = std::move(*sealed);
  return out;
}

std::expected<Bytes, std::string> DataPacketCipher::decrypt(std::string_view, const EncryptedPayload& payload) {
  if (payload.iv.size() != kIvLength)
    return std::unexpected("Decryption failed: IV length " + std::to_string(payload.iv.size()) + ", expected 12");
  OpenResult r = keys_->open(payload.key_index, payload.iv, {}, payload.data);
  switch (r.outcome) {
    case OpenOutcome::Ok:
    // A ratcheted open still yields valid plaintext; unlike decrypt_frame, the caller isn't told
    // of the ratchet.
    case OpenOutcome::Ratcheted: return std::move(r.plaintext);
    case OpenOutcome::UnknownKeyIndex:
      return std::unexpected("Decryption failed: unknown key index " + std::to_string(payload.key_index));
    case OpenOutcome::MissingKey:
      return std::unexpected("Decryption failed: no key at index " + std::to_string(payload.key_index));
    case OpenOutcome::Failed: break;
  }
  return std::unexpected(std::string("Decryption failed: authentication failed"));
}

std::expected<DataTrackEncryptedFrame, std::string> data_track_frame_from_payload(EncryptedPayload payload) {
  if (payload.iv.size() != kIvLength)
    return std::unexpected("unexpected IV length: " + std::to_string(payload.iv.size()));
  // Must precede the one-byte cast below: 255 fits, but 256 would wrap to 0 and name a different
  // key.
  if (payload.key_index > 255)
    return std::unexpected(std::string("key index out of range: out of range integral type conversion attempted"));
  DataTrackEncryptedFrame f;
  f.payload = std::move(payload.data);
  // The copy runs for the source's length, so only the IV check above keeps it inside the 12-byte
  // array.
  std::copy(payload.iv.begin(), payload.iv.end(), f.iv.begin());
  f.key_index = static_cast<std::uint8_t>(payload.key_index);
  return f;
}

}  // namespace vokari::media
