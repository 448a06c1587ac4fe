#pragma once
// Encryption of data packets and the data-track frame form.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "media/e2ee/key_ring.h"

namespace vokari::media {

struct EncryptedPayload {
  Bytes data;  // ciphertext and tag
  Bytes iv;
  std::uint32_t key_index = 0;
};

// Data packets: a fresh random 12-byte IV each, AES-GCM under the key of `key_index`.
// Errors are the texts "Encryption failed: ..." and "Decryption failed: ...".
class DataPacketCipher {
 public:
  DataPacketCipher(EncryptionAlgorithm algorithm, std::shared_ptr<KeyRing> keys);
  std::expected<EncryptedPayload, std::string> encrypt(std::string_view participant_identity, std::uint32_t key_index,
                                                       ByteView payload);
  std::expected<Bytes, std::string> decrypt(std::string_view participant_identity, const EncryptedPayload& payload);

 private:
  EncryptionAlgorithm algorithm_;
  std::shared_ptr<KeyRing> keys_;
};

// A data-track frame as the data-track managers exchange it: IV of exactly 12 bytes and a
// one-byte key index. Refuses other payloads with "unexpected IV length: N" and
// "key index out of range: ...".
struct DataTrackEncryptedFrame {
  Bytes payload;
  std::array<std::uint8_t, kIvLength> iv{};
  std::uint8_t key_index = 0;
};
std::expected<DataTrackEncryptedFrame, std::string> data_track_frame_from_payload(EncryptedPayload payload);

}  // namespace vokari::media
