#pragma once
// The room's end-to-end encryption: one frame cryptor per local sender and per subscribed
// remote receiver, all switched on or off together, the packet-trailer handlers next to
// them, and the cryptor of data packets.
//
// Whether media is encrypted is decided by the room's own options, never by a record from
// the media server: in a room with end-to-end options every published sender and every
// subscribed receiver gets its cryptor, whatever the server says about the track's
// encryption. Likewise, while the room encrypts data, received packets that arrived in
// clear are dropped (e2ee_accept_incoming_data).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/e2ee/frame_cryptor.h"
#include "room/binding.h"
#include "room/options.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "room/track/track.h"
#include "room/types.h"

namespace vokari::room {

using media::DataPacketCryptor;
using media::EncryptedPayload;
using media::FrameCryptor;

// Stands for "no end-to-end options" where the manager keeps the encryption type.
inline constexpr std::uint8_t kNoE2eeOptions = 255;

// The room's encryption-state callback: every frame cryptor's state reports go here.
using EncryptionStateCallback = std::function<void(const std::string& participant_identity, FrameCryptionState state)>;

class EncryptionStateCell {
 public:
  void set(std::optional<EncryptionStateCallback> callback);
  // Calls the callback when one is installed, outside the cell's lock. Called from the
  // media library's threads; a callback replaced meanwhile may still see one last report.
  void fire(const std::string& participant_identity, FrameCryptionState state);

 private:
  std::mutex mutex_;
  std::optional<EncryptionStateCallback> callback_;
};

// The key of a cryptor: (participant identity, publication sid).
using CryptorKey = std::pair<std::string, std::string>;

struct E2eeManager {
  mutable std::mutex lock;
  std::optional<DataPacketCryptor> data_packet_cryptor;
  std::optional<E2eeOptions> options;
  // The options' encryption type, or kNoE2eeOptions.
  std::uint8_t encryption_type = kNoE2eeOptions;
  std::map<CryptorKey, FrameCryptor> frame_cryptors;
  bool enabled = false;
  bool data_encryption = false;
  std::shared_ptr<MediaRuntime> runtime;
  std::weak_ptr<EncryptionStateCell> state_cell;
};

struct E2eeManagerParts {
  std::shared_ptr<E2eeManager> manager;
  std::shared_ptr<EncryptionStateCell> state_cell;
};

// A manager started enabled when options are given (with the data-packet cryptor on their
// key provider), else disabled and without cryptors. `data_encryption` counts only with
// options. `runtime` gives the factory cryptors are made on; none: the process's runtime,
// taken when options exist.
E2eeManagerParts e2ee_manager_new(std::optional<E2eeOptions> options, bool data_encryption,
                                  std::shared_ptr<MediaRuntime> runtime = nullptr);

// Stores `enabled` and sets it on every cryptor, only when it differs from the stored one.
void e2ee_set_enabled(E2eeManager& manager, bool enabled);
bool e2ee_enabled(const E2eeManager& manager);
// The options' encryption type; 0 without options.
std::uint8_t e2ee_encryption_type(const E2eeManager& manager);
std::optional<KeyProvider> e2ee_key_provider(const E2eeManager& manager);
// True when options exist and came from the room's `e2ee` field.
bool e2ee_data_encryption(const E2eeManager& manager);
// The index of the key the key provider uses now; 0 without options.
std::uint32_t e2ee_current_key_index(const E2eeManager& manager);

// "DataPacketCryptor is not initialized" without options; else the binding's result.
std::expected<EncryptedPayload, std::string> encrypt_data_packet(E2eeManager& manager,
                                                                 std::string_view participant_identity,
                                                                 ByteView payload, std::uint32_t key_index);
// None without a cryptor, or (with a warning) when the payload does not decrypt.
std::optional<Bytes> decrypt_data_packet(E2eeManager& manager, std::string_view participant_identity,
                                         const EncryptedPayload& payload);

// Whether a received packet of the encrypted kinds (user data, chat, RPC, stream packets)
// may reach the room: while the room encrypts data, one that arrived in clear is dropped
// with a warning naming `what` and the sender.
bool e2ee_accept_incoming_data(const E2eeManager& manager, EncryptionType arrived, std::string_view what,
                               std::string_view sender_identity);

// Reactions to the room's track life. Each needs the track's transceiver; a track without
// one gets no cryptor (logged).
void e2ee_on_local_track_published(E2eeManager& manager, const LocalParticipant& participant,
                                   const LocalTrackPublication& publication, const LocalTrack& track);
void e2ee_on_local_track_unpublished(E2eeManager& manager, const LocalParticipant& participant,
                                     const LocalTrackPublication& publication);
void e2ee_on_track_subscribed(E2eeManager& manager, const RemoteParticipant& participant,
                              const RemoteTrackPublication& publication, const RemoteTrack& track);
void e2ee_on_track_unsubscribed(E2eeManager& manager, const RemoteParticipant& participant,
                                const RemoteTrackPublication& publication);
// Removes (and drops) the cryptor of (identity, sid); a missing one is no error.
void remove_frame_cryptor(E2eeManager& manager, const std::string& participant_identity, const std::string& sid);

// Disables every cryptor and empties the map; `enabled` stays as it is.
void e2ee_cleanup(E2eeManager& manager);

// The keys of the cryptors held now, and the cryptor of one key (tests, diagnostics).
std::vector<CryptorKey> e2ee_cryptor_keys(const E2eeManager& manager);
std::optional<FrameCryptor> e2ee_cryptor(const E2eeManager& manager, const std::string& participant_identity,
                                         const std::string& sid);

// E2eeManager { enabled: true }
std::string debug_string(const E2eeManager& manager);

// The media-library track of a local track.
media::MediaStreamTrack local_track_rtc_track(const LocalTrack& track);

}  // namespace vokari::room
