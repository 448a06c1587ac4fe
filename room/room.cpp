/*
 * Hands out locked copies of the room's state and turns the callbacks of its participants into
 * room events. Handlers are installed on the local participant and on each remote one as it is
 * created; they capture the shared listeners and services, not the room, so a participant's
 * handlers do not keep the room alive. Where a track callback has a service hook, the hook runs
 * before the event is dispatched. Removing a remote participant goes through marking,
 * unpublishing, the map and the services, and dispatches the disconnect event last.
 */
#include "room/room_handle.h"

#include "room/room_handlers.h"
#include "utils/log.h"

namespace vokari::room {

// Returns a copy made under the shared lock, so it stays consistent in itself but may be out of
// date as soon as the lock is released.
RoomRecord Room::record() const {
  std::shared_lock l(shared_->record_lock);
  return shared_->record;
}

// Takes the same lock but copies one field, which spares callers a copy of the whole record.
ConnectionState Room::state() const {
  std::shared_lock l(shared_->record_lock);
  return shared_->record.state;
}

// The speakers have their own lock, so this list and a record read next to it may come from
// different moments.
std::vector<Participant> Room::active_speakers() const {
  std::shared_lock l(shared_->speakers_lock);
  return shared_->active_speakers;
}

namespace detail {

spdlog::logger& room_logger() { return log::logger("room"); }

void start_side_task(const Room& room, std::string name, std::move_only_function<boost::asio::awaitable<void>()> task) {
  // The task is spawned before the lock is taken, so the lock guards only the list of handles.
  auto handle = rt::spawn(room->executor, std::move(task), std::move(name));
  std::lock_guard l(room->side_tasks_lock);
  // Finished handles are cleared on each start. The list therefore holds running tasks plus those
  // that ended since the last start, and does not grow with every task ever run.
  std::erase_if(room->side_tasks, [](const rt::JoinHandle<void>& h) { return h.finished(); });
  room->side_tasks.push_back(std::move(handle));
}

// The map is keyed by identity, so a sid is found by walking through the participants.
std::optional<RemoteParticipant> remote_by_sid(const Room& room, std::string_view sid) {
  for (const auto& [identity, participant] : room.remote_participants())
    if (participant.sid() == sid) return participant;
  return std::nullopt;
}

std::optional<Participant> participant_by_sid(const Room& room, std::string_view sid) {
  // The local participant is checked first, and the remote ones are searched only if its sid
  // differs.
  if (room.local_participant().sid() == sid) return Participant(room.local_participant());
  if (auto remote = remote_by_sid(room, sid)) return Participant(*remote);
  return std::nullopt;
}

bool is_local(const Room& room, const rarizur::ParticipantInfo& info) {
  const auto& local = room.local_participant();
  // Either match is enough, so the local participant is still recognised by identity when the sid
  // in the info differs from the one held.
  return info.sid() == local.sid() || info.identity() == local.identity();
}

namespace {

// The participant slots both kinds share; the local participant has no encryption-status
// handler.
void install_participant_handlers(const ParticipantHandle& participant, const std::shared_ptr<RoomListeners>& listeners,
                                  bool encryption_status) {
  auto& h = participant_handlers(participant);
  // Each handler takes its arguments by value and moves them into the event, and holds its own
  // reference to the listeners.
  h.track_muted.set([listeners](Participant p, TrackPublication publication) {
    listeners->dispatch(event::TrackMuted{std::move(p), std::move(publication)});
  });
  h.track_unmuted.set([listeners](Participant p, TrackPublication publication) {
    listeners->dispatch(event::TrackUnmuted{std::move(p), std::move(publication)});
  });
  h.metadata_changed.set([listeners](Participant p, std::string old_metadata, std::string metadata) {
    listeners->dispatch(event::ParticipantMetadataChanged{std::move(p), std::move(old_metadata), std::move(metadata)});
  });
  h.attributes_changed.set([listeners](Participant p, Attributes changed) {
    listeners->dispatch(event::ParticipantAttributesChanged{std::move(p), std::move(changed)});
  });
  h.name_changed.set([listeners](Participant p, std::string old_name, std::string name) {
    listeners->dispatch(event::ParticipantNameChanged{std::move(p), std::move(old_name), std::move(name)});
  });
  // The local participant is installed with false, which leaves this slot unset.
  if (encryption_status)
    h.encryption_status_changed.set([listeners](Participant p, bool encrypted) {
      listeners->dispatch(event::ParticipantEncryptionStatusChanged{std::move(p), encrypted});
    });
  h.permission_changed.set([listeners](Participant p, std::optional<rarizur::ParticipantPermission> permission) {
    listeners->dispatch(event::ParticipantPermissionChanged{std::move(p), std::move(permission)});
  });
}

}  // namespace

void install_local_handlers(const LocalParticipant& local, std::shared_ptr<RoomListeners> listeners,
                            std::shared_ptr<const RoomServices> services) {
  install_participant_handlers(local, listeners, false);
  local.local()->local_track_published.set(
      [listeners, services](LocalParticipant p, LocalTrackPublication publication) {
        room_logger().debug("local track published: {}", publication.sid());
        auto track = local_publication_track(publication);
        // Without a track neither the service hook nor the event runs, as both need one.
        // publish_track attaches the track before it fires this handler.
        if (!track) {
          room_logger().error("published local track without a track: {}", publication.sid());
          return;
        }
        // An unset hook is skipped. The hook must come before the dispatch, which moves the
        // publication, track and participant away.
        if (services->on_local_track_published) services->on_local_track_published(p, publication, *track);
        listeners->dispatch(event::LocalTrackPublished{std::move(publication), std::move(*track), std::move(p)});
      });
  local.local()->local_track_unpublished.set(
      [listeners, services](LocalParticipant p, LocalTrackPublication publication) {
        room_logger().debug("local track unpublished: {}", publication.sid());
        if (services->on_local_track_unpublished) services->on_local_track_unpublished(p, publication);
        listeners->dispatch(event::LocalTrackUnpublished{std::move(publication), std::move(p)});
      });
}

std::expected<RemoteParticipant, std::string> create_remote_participant(const Room& room,
                                                                        const rarizur::ParticipantInfo& info) {
  auto participant = new_remote_participant(room->engine, info, room->options.auto_subscribe);
  // The creation error goes back unchanged, and the room's map has not been touched.
  if (!participant) return participant;
  // Copied out of the room so that the handlers below capture these pointers instead of the room
  // itself.
  const auto listeners = room->listeners;
  const auto services = room->services;
  auto& events = remote_participant_events(*participant);
  events.track_published.set([listeners](RemoteParticipant p, RemoteTrackPublication publication) {
    listeners->dispatch(event::TrackPublished{std::move(publication), std::move(p)});
  });
  events.track_unpublished.set([listeners](RemoteParticipant p, RemoteTrackPublication publication) {
    listeners->dispatch(event::TrackUnpublished{std::move(publication), std::move(p)});
  });
  events.track_subscribed.set(
      [listeners, services](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
        if (services->on_track_subscribed) services->on_track_subscribed(p, publication, track);
        listeners->dispatch(event::TrackSubscribed{std::move(track), std::move(publication), std::move(p)});
      });
  events.track_unsubscribed.set(
      [listeners, services](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
        // This hook gets only the participant and publication, while the event carries the track
        // as well.
        if (services->on_track_unsubscribed) services->on_track_unsubscribed(p, publication);
        listeners->dispatch(event::TrackUnsubscribed{std::move(track), std::move(publication), std::move(p)});
      });
  events.track_subscription_failed.set([listeners](RemoteParticipant p, std::string sid, std::string error) {
    listeners->dispatch(event::TrackSubscriptionFailed{std::move(p), std::move(sid), std::move(error)});
  });
  install_participant_handlers(*participant, listeners, true);
  // Inserted last, so whoever finds the participant in the map finds its handlers in place. No
  // event is dispatched here.
  room->remote_participants.insert(*participant);
  return participant;
}

void remove_remote_participant(const Room& room, const RemoteParticipant& participant) {
  {
    // The flag is set before any track is taken off, so code that takes this lock afterwards
    // already sees the participant as removed.
    std::lock_guard l(participant.remote()->attach_lock);
    participant.remote()->removed = true;
  }
  for (const auto& [sid, publication] : remote_track_publications(participant))
    remote_unpublish_track(participant, sid);
  const std::string identity = participant.identity();
  // The map entry goes only if it is this very participant. If someone with the same identity has
  // joined again and replaced the entry, the newer one stays.
  if (auto entry = room->remote_participants.find(identity); entry && entry->same_as(participant))
    room->remote_participants.remove(identity);
  const auto& services = *room->services;
  if (services.data_stream_participant_gone) services.data_stream_participant_gone(identity);
  if (services.rpc_participant_gone) services.rpc_participant_gone(identity);
  // Dispatched after the cleanup, so listeners no longer find this participant in the room's map.
  dispatch(room, event::ParticipantDisconnected{participant});
}

}  // namespace detail
}  // namespace vokari::room
