/*
 * Seals and opens data-track payloads with the manager's data packet cryptor, so both directions
 * go through the manager and its lock. The two factory functions decide once whether the room
 * encrypts data and return null if it does not; the providers do not check again later, and they
 * share ownership of the manager.
 */
#include "room/e2ee/data_track_encryption.h"

namespace vokari::room {

std::expected<DataTrackEncryptedFrame, std::string> DataTrackEncryptionProvider::encrypt(ByteView payload) const {
  // Arguments are evaluated before the call, so the manager's lock is taken and released for the
  // key index before encrypt_data_packet takes it again.
  auto sealed = encrypt_data_packet(*manager, *sender_identity, payload, e2ee_current_key_index(*manager));
  if (!sealed) return std::unexpected(sealed.error());
  return media::data_track_frame_from_payload(std::move(*sealed));
}

std::expected<Bytes, std::string> DataTrackDecryptionProvider::decrypt(
    ByteView payload, const std::array<std::uint8_t, media::kIvLength>& iv, std::uint8_t key_index,
    std::string_view sender_identity) const {
  EncryptedPayload sealed{Bytes(payload.begin(), payload.end()), Bytes(iv.begin(), iv.end()), key_index};
  auto plain = decrypt_data_packet(*manager, sender_identity, sealed);
  // The cause is not passed on: decrypt_data_packet logs a failed decryption itself and returns an
  // empty optional.
  if (!plain) return std::unexpected(std::string("the E2EE manager could not decrypt the payload"));
  return std::move(*plain);
}

std::string debug_string(const DataTrackEncryptionProvider& provider) {
  return "DataTrackEncryptionProvider { manager: " + debug_string(*provider.manager) +
         ", sender_identity: " + media::quoted(*provider.sender_identity) + " }";
}

std::string debug_string(const DataTrackDecryptionProvider& provider) {
  return "DataTrackDecryptionProvider { manager: " + debug_string(*provider.manager) + " }";
}

std::shared_ptr<const DataTrackEncryptionProvider> data_track_encryption_provider(
    const std::shared_ptr<E2eeManager>& manager, std::shared_ptr<const std::string> sender_identity) {
  if (!e2ee_data_encryption(*manager)) return nullptr;
  return std::make_shared<const DataTrackEncryptionProvider>(
      DataTrackEncryptionProvider{manager, std::move(sender_identity)});
}

std::shared_ptr<const DataTrackDecryptionProvider> data_track_decryption_provider(
    const std::shared_ptr<E2eeManager>& manager) {
  if (!e2ee_data_encryption(*manager)) return nullptr;
  return std::make_shared<const DataTrackDecryptionProvider>(DataTrackDecryptionProvider{manager});
}

}  // namespace vokari::room
