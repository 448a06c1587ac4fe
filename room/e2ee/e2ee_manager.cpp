/*
 * Holds a room's encryption state: one frame cryptor per participant and track, and one cryptor
 * for data packets. e2ee_manager_new fills the manager; after that its lock guards the fields, and
 * the track hooks add and remove frame cryptors as tracks come and go. A cryptor's state reports
 * pass through the EncryptionStateCell, which the manager holds weakly, to the callback set there.
 * A manager without options makes no cryptors, so data packets can be neither encrypted nor
 * decrypted through it.
 */
#include "room/e2ee/e2ee_manager.h"

#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& e2ee_manager_logger() { return log::logger("room.e2ee"); }

// The cipher code every cryptor of the room is made with: AES-GCM.
constexpr int kAlgorithmCode = 0;

// Forwards a cryptor's state reports into the room's cell while the cell exists.
media::FrameCryptorStateHandler forward_to(std::weak_ptr<EncryptionStateCell> cell) {
  return [cell = std::move(cell)](const std::string& identity, FrameCryptionState state) {
    // The locked pointer keeps the cell alive until fire returns, so it cannot be destroyed in the
    // middle of a report.
    if (auto c = cell.lock()) c->fire(identity, state);
  };
}

// Under the manager's lock: sets the cryptor up as the room's others and keeps it.
void keep_cryptor(E2eeManager& manager, CryptorKey key, FrameCryptor cryptor,
                  const std::optional<PacketTrailerHandler>& trailer) {
  // Reading the flag and storing the cryptor under one lock leaves no gap for e2ee_set_enabled: it
  // either changed the flag before this line or finds the cryptor in the map afterwards.
  cryptor.set_enabled(manager.enabled);
  if (trailer) cryptor.set_packet_trailer_handler(*trailer);
  cryptor.set_state_handler(forward_to(manager.state_cell));
  // A track that comes again under the same identity and sid replaces its earlier cryptor, so
  // there is one per key.
  manager.frame_cryptors.insert_or_assign(std::move(key), std::move(cryptor));
}

// The server's record of a track does not decide whether we encrypt it; a record that says
// "unencrypted" in an encrypted room is worth a warning, nothing more.
void note_server_encryption(const PublicationHandle& publication, std::string_view side) {
  if (publication.encryption_type() == EncryptionType::None)
    e2ee_manager_logger().warn("server reports track {} as unencrypted; {} it end to end all the same",
                               publication.sid(), side);
}

}  // namespace

// An empty optional clears the callback. A fire that has already copied the old callback can still
// call it after this returns.
void EncryptionStateCell::set(std::optional<EncryptionStateCallback> callback) {
  // Declared before the lock guard, so it is destroyed after the guard: the old callback, with
  // whatever it captured, goes away once the mutex is free.
  std::optional<EncryptionStateCallback> old;
  std::lock_guard l(mutex_);
  old.swap(callback_);
  callback_ = std::move(callback);
}

void EncryptionStateCell::fire(const std::string& participant_identity, FrameCryptionState state) {
  // Called on the media library's threads: the callback runs outside the cell's lock, so
  // whatever it locks (the room's listeners) never waits behind a caller of `set`.
  std::optional<EncryptionStateCallback> callback;
  {
    std::lock_guard l(mutex_);
    callback = callback_;
  }
  if (callback) (*callback)(participant_identity, state);
}

E2eeManagerParts e2ee_manager_new(std::optional<E2eeOptions> options, bool data_encryption,
                                  std::shared_ptr<MediaRuntime> runtime) {
  auto manager = std::make_shared<E2eeManager>();
  auto cell = std::make_shared<EncryptionStateCell>();
  manager->state_cell = cell;
  if (options) {
    // Uses the key provider from `options`, so it must run before `options` is moved into the
    // manager at the end of this block.
    manager->data_packet_cryptor =
        media::data_packet_cryptor_new(media::encryption_algorithm_from_code(kAlgorithmCode), options->key_provider);
    manager->encryption_type = options->encryption_type;
    manager->enabled = true;
    manager->data_encryption = data_encryption;
    // The shared media runtime is fetched just when there are options and the caller gave no
    // runtime, so a room without encryption does not ask for it.
    manager->runtime = runtime ? std::move(runtime) : media_runtime_instance();
    manager->options = std::move(options);
  }
  // The caller must keep the cell alive for as long as it wants state reports.
  return {std::move(manager), std::move(cell)};
}

void e2ee_set_enabled(E2eeManager& manager, bool enabled) {
  std::lock_guard l(manager.lock);
  if (manager.enabled == enabled) return;
  manager.enabled = enabled;
  // Existing cryptors are switched here; later ones take the flag in keep_cryptor.
  for (auto& [key, cryptor] : manager.frame_cryptors) cryptor.set_enabled(enabled);
}

bool e2ee_enabled(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  return manager.enabled;
}

std::uint8_t e2ee_encryption_type(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  return manager.options ? manager.encryption_type : 0;
}

std::optional<KeyProvider> e2ee_key_provider(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  if (!manager.options) return std::nullopt;
  return manager.options->key_provider;
}

bool e2ee_data_encryption(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  // Does not look at `enabled`: switching the frame cryptors off with e2ee_set_enabled leaves the
  // answer for data unchanged.
  return manager.data_encryption && manager.options.has_value();
}

std::uint32_t e2ee_current_key_index(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  if (!manager.options) return 0;
  return static_cast<std::uint32_t>(media::key_provider_current_key_index(manager.options->key_provider));
}

std::expected<EncryptedPayload, std::string> encrypt_data_packet(E2eeManager& manager,
                                                                 std::string_view participant_identity,
                                                                 ByteView payload, std::uint32_t key_index) {
  std::lock_guard l(manager.lock);
  if (!manager.data_packet_cryptor) return std::unexpected(std::string("DataPacketCryptor is not initialized"));
  // Runs under the manager's lock, so packets pass through the shared cryptor one at a time.
  return media::data_packet_cryptor_encrypt(*manager.data_packet_cryptor, participant_identity, key_index, payload);
}

std::optional<Bytes> decrypt_data_packet(E2eeManager& manager, std::string_view participant_identity,
                                         const EncryptedPayload& payload) {
  std::lock_guard l(manager.lock);
  // Without a cryptor the result is empty with no log line; a failed decryption is empty too, but
  // logged.
  if (!manager.data_packet_cryptor) return std::nullopt;
  auto plain = media::data_packet_cryptor_decrypt(*manager.data_packet_cryptor, participant_identity, payload);
  if (!plain) {
    e2ee_manager_logger().warn("handle_encrypted_data error: {}", plain.error());
    return std::nullopt;
  }
  return std::move(*plain);
}

bool e2ee_accept_incoming_data(const E2eeManager& manager, EncryptionType arrived, std::string_view what,
                               std::string_view sender_identity) {
  // Refuses just one combination: data that arrived as None while the room encrypts data. Anything
  // marked encrypted passes at the first test without taking the lock, and unencrypted data passes
  // when the manager has no options or its data flag is off. This judges the marking and decrypts
  // nothing.
  if (arrived != EncryptionType::None || !e2ee_data_encryption(manager)) return true;
  e2ee_manager_logger().warn("dropping {} from {}: it arrived unencrypted in a room that encrypts data", what,
                             media::quoted(std::string(sender_identity)));
  return false;
}

void e2ee_on_local_track_published(E2eeManager& manager, const LocalParticipant& participant,
                                   const LocalTrackPublication& publication, const LocalTrack& track) {
  const auto& handle = handle_of(track);
  const std::string identity = participant.identity();
  const std::string sid = publication.sid();
  auto transceiver = handle.transceiver();
  // The frame cryptor attaches to the transceiver's sender, so without a transceiver there is
  // nothing to attach to.
  if (!transceiver) {
    e2ee_manager_logger().error("published track {} has no transceiver; no frame cryptor attached", sid);
    return;
  }
  std::optional<PacketTrailerHandler> trailer;
  if (const auto* video = std::get_if<LocalVideoTrack>(&track)) {
    trailer = video_track_packet_trailer_handler(*video);
    e2ee_manager_logger().info(
        "{}{} from {}",
        trailer ? "packet_trailer enabled for published track " : "packet_trailer not enabled for published track ",
        sid, identity);
  }
  // The lock is taken after the participant, publication and track have been asked for what is
  // needed, which keeps those calls outside it.
  std::lock_guard l(manager.lock);
  if (!manager.options) return;
  note_server_encryption(publication, "encrypting");
  auto cryptor = media::frame_cryptor_new_for_sender(manager.runtime->factory(), identity,
                                                     media::encryption_algorithm_from_code(kAlgorithmCode),
                                                     transceiver->sender(), manager.options->key_provider);
  keep_cryptor(manager, {identity, sid}, std::move(cryptor), trailer);
}

void e2ee_on_track_subscribed(E2eeManager& manager, const RemoteParticipant& participant,
                              const RemoteTrackPublication& publication, const RemoteTrack& track) {
  const auto& handle = handle_of(track);
  const std::string identity = participant.identity();
  const std::string sid = publication.sid();
  auto transceiver = handle.transceiver();
  if (!transceiver) {
    e2ee_manager_logger().error("subscribed track {} has no transceiver; no frame cryptor attached", sid);
    return;
  }
  auto receiver = transceiver->receiver();
  std::optional<PacketTrailerHandler> trailer;
  if (const auto* video = std::get_if<RemoteVideoTrack>(&track)) {
    bool advertised = false;
    // One feature below 3 is enough, and an empty list gives false. With features 4 and 1, the
    // first leaves `advertised` false and the second makes it true.
    for (auto feature : publication.packet_trailer_features()) advertised = advertised || feature < 3;
    if (advertised) {
      // The same handler goes to the video track here and to the frame cryptor in keep_cryptor.
      trailer = PacketTrailerHandler::for_receiver(receiver);
      set_packet_trailer_handler(*video, *trailer);
      e2ee_manager_logger().info("attached packet_trailer handler for subscribed track {} from {}", sid, identity);
    } else {
      e2ee_manager_logger().debug(
          "skipping packet_trailer handler for subscribed track {} from {} without advertised packet "
          "trailer support",
          sid, identity);
    }
  }
  std::lock_guard l(manager.lock);
  // Comes after the trailer handling, so a manager without options still attaches the handler to
  // the video track and skips just the cryptor.
  if (!manager.options) return;
  note_server_encryption(publication, "decrypting");
  auto cryptor = media::frame_cryptor_new_for_receiver(manager.runtime->factory(), identity,
                                                       media::encryption_algorithm_from_code(kAlgorithmCode), receiver,
                                                       manager.options->key_provider);
  keep_cryptor(manager, {identity, sid}, std::move(cryptor), trailer);
}

void remove_frame_cryptor(E2eeManager& manager, const std::string& participant_identity, const std::string& sid) {
  e2ee_manager_logger().debug("removing frame cryptor for {}", participant_identity);
  // Declared before the lock guard, so the cryptor moved into it is destroyed after the lock is
  // released.
  std::optional<FrameCryptor> removed;
  std::lock_guard l(manager.lock);
  auto it = manager.frame_cryptors.find({participant_identity, sid});
  // Nothing to remove is normal, for example when the track had no transceiver or e2ee_cleanup ran
  // first.
  if (it == manager.frame_cryptors.end()) return;
  removed.emplace(std::move(it->second));
  manager.frame_cryptors.erase(it);
}

void e2ee_on_local_track_unpublished(E2eeManager& manager, const LocalParticipant& participant,
                                     const LocalTrackPublication& publication) {
  remove_frame_cryptor(manager, participant.identity(), publication.sid());
}

void e2ee_on_track_unsubscribed(E2eeManager& manager, const RemoteParticipant& participant,
                                const RemoteTrackPublication& publication) {
  remove_frame_cryptor(manager, participant.identity(), publication.sid());
}

void e2ee_cleanup(E2eeManager& manager) {
  std::map<CryptorKey, FrameCryptor> removed;
  std::lock_guard l(manager.lock);
  // Cryptors are switched off under the lock, then swapped out to be destroyed after it is
  // released. `enabled` and the options stay as they are, so a track published later gets a
  // cryptor again.
  for (auto& [key, cryptor] : manager.frame_cryptors) cryptor.set_enabled(false);
  removed.swap(manager.frame_cryptors);
}

std::vector<CryptorKey> e2ee_cryptor_keys(const E2eeManager& manager) {
  std::lock_guard l(manager.lock);
  std::vector<CryptorKey> keys;
  for (const auto& [key, cryptor] : manager.frame_cryptors) keys.push_back(key);
  return keys;
}

std::optional<FrameCryptor> e2ee_cryptor(const E2eeManager& manager, const std::string& participant_identity,
                                         const std::string& sid) {
  std::lock_guard l(manager.lock);
  auto it = manager.frame_cryptors.find({participant_identity, sid});
  if (it == manager.frame_cryptors.end()) return std::nullopt;
  return it->second;
}

std::string debug_string(const E2eeManager& manager) {
  // Takes the manager's lock through e2ee_enabled, so do not call it with that lock held.
  return std::string("E2eeManager { enabled: ") + (e2ee_enabled(manager) ? "true" : "false") + " }";
}

media::MediaStreamTrack local_track_rtc_track(const LocalTrack& track) {
  // std::visit needs one return type for every alternative, so each track is converted to the
  // common MediaStreamTrack inside the lambda.
  return std::visit([](const auto& t) { return media::MediaStreamTrack(t.rtc_track()); }, track);
}

}  // namespace vokari::room
