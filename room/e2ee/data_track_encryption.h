#pragma once
// The two small objects through which the data-track managers encrypt and decrypt frames
// with the room's data-packet cryptor, without knowing the room's encryption manager.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "room/e2ee/e2ee_manager.h"

namespace vokari::room {

using media::DataTrackEncryptedFrame;

struct DataTrackEncryptionProvider {
  std::shared_ptr<E2eeManager> manager;
  std::shared_ptr<const std::string> sender_identity;

  // Under the key the key provider uses now (0 without options). Errors are texts: the
  // manager's ("DataPacketCryptor is not initialized", "Encryption failed: ..."),
  // "unexpected IV length: N" or "key index out of range: ...".
  std::expected<DataTrackEncryptedFrame, std::string> encrypt(ByteView payload) const;
};

struct DataTrackDecryptionProvider {
  std::shared_ptr<E2eeManager> manager;

  // "the E2EE manager could not decrypt the payload" when the manager returns nothing.
  std::expected<Bytes, std::string> decrypt(ByteView payload, const std::array<std::uint8_t, media::kIvLength>& iv,
                                            std::uint8_t key_index, std::string_view sender_identity) const;
};

// DataTrackEncryptionProvider { manager: E2eeManager { enabled: .. }, sender_identity: ".." }
std::string debug_string(const DataTrackEncryptionProvider& provider);
// DataTrackDecryptionProvider { manager: E2eeManager { enabled: .. } }
std::string debug_string(const DataTrackDecryptionProvider& provider);

// Each provider exists only while the room encrypts data (the manager holds options and its
// data flag is on); otherwise none, and the local manager sends frames unencrypted.
std::shared_ptr<const DataTrackEncryptionProvider> data_track_encryption_provider(
    const std::shared_ptr<E2eeManager>& manager, std::shared_ptr<const std::string> sender_identity);
std::shared_ptr<const DataTrackDecryptionProvider> data_track_decryption_provider(
    const std::shared_ptr<E2eeManager>& manager);

}  // namespace vokari::room
