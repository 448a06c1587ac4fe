#pragma once
// Participants: the user's own presence in the room (local) and every other identity the
// server reports (remote). A participant keeps its details as the server last described
// them, its publications by track sid, whether it counts as encrypted, and handler slots
// that report every change.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "room/binding.h"
#include "room/handle.h"
#include "room/engine_link.h"
#include "room/publication/publication.h"
#include "room/track/track.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"

namespace vokari::room {

enum class ParticipantState : std::uint8_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
enum class ParticipantKind : std::uint8_t {
  Standard = 0,
  Ingress = 1,
  Egress = 2,
  Sip = 3,
  Agent = 4,
  Connector = 5,
  Bridge = 6
};
enum class ConnectionQuality : std::uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };
enum class DataEncryptionState : std::uint8_t { NotEncrypted = 0, Encrypted = 1, Unknown = 2 };

// Server codes: a state outside 0 to 3 is Joining; kinds 7 and 8 are Connector and Bridge,
// and every code without a kind of its own is Standard; a disconnect reason outside 0 to 16
// is 0 (UnknownReason).
ParticipantState participant_state_from_code(int code);
ParticipantKind participant_kind_from_code(int code);
std::uint8_t disconnect_reason_from_code(int code);

struct ParticipantDetails {
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  std::vector<std::uint8_t> kind_details;
  std::vector<std::uint8_t> capabilities;
  std::optional<rarizur::ParticipantPermission> permission;
  std::map<std::string, std::string> attributes;
  std::int64_t joined_at_ms = 0;
  float audio_level = 0.0f;
  std::int32_t client_protocol = 0;
  bool speaking = false;
  ParticipantState state = ParticipantState::Joining;
  ConnectionQuality connection_quality = ConnectionQuality::Excellent;
  ParticipantKind kind = ParticipantKind::Standard;
  std::uint8_t disconnect_reason = 0;
};

// Both absent: equal. One absent: different. Both present: every flag and the source list.
bool same_permission(const std::optional<rarizur::ParticipantPermission>& a,
                     const std::optional<rarizur::ParticipantPermission>& b);

class Participant;
class LocalParticipant;
class RemoteParticipant;

namespace detail {
struct ParticipantCore;
struct LocalPart;
struct RemotePart;
}  // namespace detail

// What every participant handle offers.
class ParticipantHandle : public SharedHandle<detail::ParticipantCore> {
 public:
  ParticipantDetails details() const;
  std::string sid() const;
  std::string identity() const;
  std::string name() const;
  std::string metadata() const;
  bool is_encrypted() const;
  DataEncryptionState data_encryption() const;
  // A copy of the capability codes, for the RPC transport.
  std::vector<std::uint8_t> capabilities() const;

 protected:
  using SharedHandle::SharedHandle;
};

class LocalParticipant : public ParticipantHandle {
 public:
  LocalParticipant(std::shared_ptr<detail::ParticipantCore> core, std::shared_ptr<detail::LocalPart> local)
      : ParticipantHandle(std::move(core)), local_(std::move(local)) {}
  const std::shared_ptr<detail::LocalPart>& local() const { return local_; }

 private:
  std::shared_ptr<detail::LocalPart> local_;
};

class RemoteParticipant : public ParticipantHandle {
 public:
  RemoteParticipant(std::shared_ptr<detail::ParticipantCore> core, std::shared_ptr<detail::RemotePart> remote)
      : ParticipantHandle(std::move(core)), remote_(std::move(remote)) {}
  const std::shared_ptr<detail::RemotePart>& remote() const { return remote_; }

 private:
  std::shared_ptr<detail::RemotePart> remote_;
};

// Either kind: tag 0 local, tag 1 remote.
class Participant : public EitherSide<ParticipantHandle, LocalParticipant, RemoteParticipant> {
 public:
  using EitherSide::EitherSide;
};

using Attributes = std::map<std::string, std::string>;

namespace detail {

// The seven participant slots, in their order.
struct ParticipantHandlers {
  HandlerSlot<Participant, TrackPublication> track_muted;
  HandlerSlot<Participant, TrackPublication> track_unmuted;
  HandlerSlot<Participant, std::string, std::string> metadata_changed;
  HandlerSlot<Participant, Attributes> attributes_changed;
  HandlerSlot<Participant, std::string, std::string> name_changed;
  HandlerSlot<Participant, bool> encryption_status_changed;
  HandlerSlot<Participant, std::optional<rarizur::ParticipantPermission>> permission_changed;
};

struct ParticipantCore {
  ParticipantCore(std::shared_ptr<EngineLink> e, ParticipantDetails d)
      : engine(std::move(e)), handlers(std::make_shared<ParticipantHandlers>()), details(std::move(d)) {}
  const std::shared_ptr<EngineLink> engine;
  const std::shared_ptr<ParticipantHandlers> handlers;
  mutable std::shared_mutex details_lock;
  ParticipantDetails details;
  mutable std::shared_mutex publications_lock;
  std::map<std::string, TrackPublication> publications;
  mutable std::shared_mutex is_encrypted_lock;
  bool is_encrypted = false;
  mutable std::shared_mutex data_encryption_lock;
  DataEncryptionState data_encryption = DataEncryptionState::Unknown;
};

struct TrackPermissionEntry {
  std::string participant_identity;
  bool all_tracks = false;
  std::vector<std::string> allowed_track_sids;
};

struct LocalPart {
  explicit LocalPart(EncryptionType type) : encryption_type(type) {}
  HandlerSlot<LocalParticipant, LocalTrackPublication> local_track_published;
  HandlerSlot<LocalParticipant, LocalTrackPublication> local_track_unpublished;
  std::mutex permissions_lock;
  std::vector<TrackPermissionEntry> track_permissions;
  std::mutex all_participants_lock;
  bool all_participants_allowed = true;
  const EncryptionType encryption_type;
};

// The five slots of a remote participant's track life.
struct RemoteParticipantEvents {
  HandlerSlot<RemoteParticipant, RemoteTrackPublication> track_published;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication> track_unpublished;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication, RemoteTrack> track_subscribed;
  HandlerSlot<RemoteParticipant, RemoteTrackPublication, RemoteTrack> track_unsubscribed;
  HandlerSlot<RemoteParticipant, std::string, std::string> track_subscription_failed;
};

struct RemotePart {
  explicit RemotePart(bool wish) : events(std::make_shared<RemoteParticipantEvents>()), auto_subscribe(wish) {}
  const std::shared_ptr<RemoteParticipantEvents> events;
  const bool auto_subscribe;
  // A received track is attached under this lock only while `removed` is false; the room
  // sets `removed` under it before it takes the participant's publications away, so an
  // attachment either lands before that (and is taken away with the rest) or not at all.
  std::mutex attach_lock;
  bool removed = false;
};

}  // namespace detail

// --- creation ------------------------------------------------------------------------------

// The details a server record gives, converted; the rest starts at its initial value. A
// record whose sid is not a participant sid is refused.
std::expected<ParticipantDetails, std::string> details_from_info(const rarizur::ParticipantInfo& info);
std::expected<std::shared_ptr<detail::ParticipantCore>, std::string> new_participant_inner(
    std::shared_ptr<EngineLink> engine, const rarizur::ParticipantInfo& info);
std::expected<LocalParticipant, std::string> new_local_participant(std::shared_ptr<EngineLink> engine,
                                                                   const rarizur::ParticipantInfo& info,
                                                                   EncryptionType encryption_type);
std::expected<RemoteParticipant, std::string> new_remote_participant(std::shared_ptr<EngineLink> engine,
                                                                     const rarizur::ParticipantInfo& info,
                                                                     bool auto_subscribe);
// The local participant's sid and identity from a join response, when it carries a record
// with a participant sid.
std::optional<std::pair<ParticipantSid, std::string>> join_participant_identity(const rarizur::JoinResponse& join);

// --- updates -------------------------------------------------------------------------------

// Applies a server record and fires name, metadata, attributes and permission changes (in
// that order, under the details' write lock). A record with a foreign sid is refused.
std::expected<void, std::string> participant_update_info(const Participant& participant,
                                                         const rarizur::ParticipantInfo& info);
// The same, then the publications follow the record's track list: new ones are announced
// before those the record no longer lists are unpublished.
std::expected<void, std::string> remote_participant_update_info(const RemoteParticipant& participant,
                                                                const rarizur::ParticipantInfo& info);
// The changed entries between two attribute maps; removed keys map to "".
Attributes changed_attributes(const Attributes& before, const Attributes& after);

// --- publications ----------------------------------------------------------------------------

void participant_add_publication(const Participant& participant, const TrackPublication& publication);
std::optional<TrackPublication> participant_remove_publication(const Participant& participant, const std::string& sid);
void remote_add_publication(const RemoteParticipant& participant, const RemoteTrackPublication& publication);
void remote_unpublish_track(const RemoteParticipant& participant, const std::string& sid);
std::optional<RemoteTrackPublication> get_track_publication(const RemoteParticipant& participant,
                                                            const std::string& sid);
std::optional<LocalTrackPublication> local_get_publication(const LocalParticipant& participant, const std::string& sid);
std::map<std::string, RemoteTrackPublication> remote_track_publications(const RemoteParticipant& participant);
std::map<std::string, LocalTrackPublication> local_track_publications(const LocalParticipant& participant);
// (cid, TrackInfo) of every local publication that holds a track.
std::vector<std::pair<std::string, rarizur::TrackInfo>> local_tracks_for_sync_state(
    const LocalParticipant& participant);

// --- encryption ------------------------------------------------------------------------------

void update_encryption_status(const Participant& participant);
void note_data_encryption(const Participant& participant, bool encrypted);

// --- handler setters -------------------------------------------------------------------------

detail::ParticipantHandlers& participant_handlers(const ParticipantHandle& participant);
detail::RemoteParticipantEvents& remote_participant_events(const RemoteParticipant& participant);

}  // namespace vokari::room
