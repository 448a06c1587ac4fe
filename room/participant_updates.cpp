// The server's participant records applied to the room: updates, reconciles, room moves,
// and the matching of an incoming media track to its participant.

#include <set>

#include "room/room_handlers.h"

namespace vokari::room::detail {

namespace {

// Removes the participants whose identity is not in `present`; an empty set therefore removes them
// all. They are gathered first and removed afterwards, so no removal happens while the map is
// being walked.
void remove_absent(const Room& room, const std::set<std::string>& present) {
  std::vector<RemoteParticipant> absent;
  for (const auto& [identity, participant] : room.remote_participants())
    if (!present.contains(identity)) absent.push_back(participant);
  for (const auto& participant : absent) {
    room_logger().info("synthesizing disconnect for absent participant: {}", participant.identity());
    remove_remote_participant(room, participant);
  }
}

// Reads the state under the details lock. The update handler calls it before and after applying a
// record, which is how it notices the step to Active.
bool is_active(const ParticipantHandle& participant) {
  std::shared_lock l(participant.core()->details_lock);
  return participant.core()->details.state == ParticipantState::Active;
}

}  // namespace

// Applies each record on its own: a bad one is logged and skipped, and the rest still count.
// Participants already known, and the local one, are gathered for a single ParticipantsUpdated at
// the end; a new participant is announced by ParticipantConnected instead.
void handle_participant_update(const Room& room, const std::vector<rarizur::ParticipantInfo>& updates) {
  std::vector<Participant> updated;
  for (const auto& info : updates) {
    if (!ParticipantSid::parse(info.sid())) {
      room_logger().warn("ignoring a participant update with an invalid sid: {}", info.sid());
      continue;
    }
    // Handled before any remote lookup, so the user's own record never creates a remote
    // participant.
    if (is_local(room, info)) {
      if (auto r = participant_update_info(room.local_participant(), info); !r)
        room_logger().warn("could not update the local participant: {}", r.error());
      updated.emplace_back(room.local_participant());
      continue;
    }
    const bool disconnected = info.state() == rarizur::ParticipantInfo::DISCONNECTED;
    // Rejoined under a new sid: the old participant goes first. The late departure of an
    // older sid replaces nobody; it would take the current participant with it.
    if (auto by_identity = room.remote_participant(info.identity());
        by_identity && by_identity->sid() != info.sid() && !disconnected)
      remove_remote_participant(room, *by_identity);
    // Looked up by sid after the removal above. If identity "ann" was known as PA_1 and now
    // arrives as PA_2, PA_2 is not found here and is created below. A late DISCONNECTED for PA_1
    // while PA_2 is current finds nothing and changes nothing.
    auto participant = remote_by_sid(room, info.sid());
    if (!disconnected) {
      if (participant) {
        const bool was_active = is_active(*participant);
        if (auto r = remote_participant_update_info(*participant, info); !r)
          room_logger().warn("could not update participant {}: {}", info.sid(), r.error());
        // Fires only on the change to Active; a further record for a participant already active
        // does not announce it again.
        if (!was_active && is_active(*participant)) dispatch(room, event::ParticipantActive{*participant});
        updated.emplace_back(*participant);
      } else {
        auto created = create_remote_participant(room, info);
        if (!created) {
          room_logger().warn("could not create participant {}: {}", info.sid(), created.error());
          continue;
        }
        // Connected goes out before Active, so listeners hear of a participant before hearing that
        // it is active.
        dispatch(room, event::ParticipantConnected{*created});
        if (info.state() == rarizur::ParticipantInfo::ACTIVE) dispatch(room, event::ParticipantActive{*created});
        if (auto r = remote_participant_update_info(*created, info); !r)
          room_logger().warn("could not update participant {}: {}", info.sid(), r.error());
      }
    } else if (participant) {
      if (auto r = remote_participant_update_info(*participant, info); !r)
        room_logger().warn("could not update participant {}: {}", info.sid(), r.error());
      // The last record is applied first, so the participant is removed with its final details.
      remove_remote_participant(room, *participant);
    }
  }
  if (!updated.empty()) dispatch(room, event::ParticipantsUpdated{std::move(updated)});
}

// `seen` lists who is still there; everyone else is removed. Nobody is added or updated here.
void handle_participant_reconcile(const Room& room, const std::set<rtc_engine::ParticipantIdentity>& seen) {
  std::set<std::string> present;
  for (const auto& identity : seen) present.insert(identity.value);
  remove_absent(room, present);
}

// The parameters are taken by value because the coroutine suspends and a caller's references might
// not outlive that.
boost::asio::awaitable<void> handle_room_moved(Room room, rarizur::RoomMovedResponse moved) {
  auto url = co_await room->engine->server_url();
  if (url)
    handle_refresh_token(room, *url, moved.token());
  else
    room_logger().warn("room moved: no server address: {}", url.error().to_string());
  if (moved.has_participant()) {
    if (auto r = participant_update_info(room.local_participant(), moved.participant()); !r)
      room_logger().warn("could not update the local participant: {}", r.error());
    dispatch(room, event::ParticipantsUpdated{{Participant(room.local_participant())}});
  }
  std::set<std::string> present;
  for (const auto& info : moved.other_participants()) present.insert(info.identity());
  // Those who did not move along leave before the records of the others are applied; RoomMoved
  // comes last, after the participants and the room record have been handled.
  remove_absent(room, present);
  handle_participant_update(room, {moved.other_participants().begin(), moved.other_participants().end()});
  if (moved.has_room()) handle_room_update(room, moved.room());
  std::shared_lock l(room->record_lock);
  dispatch(room, event::RoomMoved{room->record});
}

boost::asio::awaitable<void> handle_media_track(Room room, rtc_engine::event::MediaTrack incoming) {
  const std::string stream_id = incoming.stream.id();
  // The stream id must hold exactly one bar: "PA_1|TR_2" splits into participant "PA_1" and track
  // "TR_2", while "PA_1" and "a|b|c" are dropped.
  const auto bar = stream_id.find('|');
  if (bar == std::string::npos || stream_id.find('|', bar + 1) != std::string::npos) {
    room_logger().debug("received track with an invalid track_id: {}", stream_id);
    co_return;
  }
  const std::string participant_sid = stream_id.substr(0, bar);
  const std::string stream_track = stream_id.substr(bar + 1);

  // The fallback when neither way below yields a better id.
  std::string track_id = incoming.track.id();
  auto single_pc = co_await room->engine->single_pc_mode();
  if (single_pc && *single_pc) {
    if (auto mid = incoming.transceiver.mid()) {
      auto resolved = co_await room->engine->track_id_for_mid(*mid);
      // Two checks: the call itself may fail, or it may succeed without knowing an id for this
      // mid.
      if (resolved && *resolved) {
        track_id = **resolved;
        room_logger().debug("resolved track_id from mid: mid={}, track_id={}", *mid, track_id);
      } else {
        room_logger().warn("could not resolve track_id for mid={}, using track.id()={}", *mid, track_id);
      }
    }
  } else if (stream_track.size() > 1 && stream_track.starts_with("TR")) {
    // Reached when single-connection mode is off or could not be read; the stream id then names
    // the track.
    track_id = stream_track;
  }
  // Only warns; the TrackSid check below decides whether the track is dropped.
  if (track_id.size() <= 1 || !track_id.starts_with("TR"))
    room_logger().warn("track_id does not start with TR after resolution: track_id={}, stream_id={}", track_id,
                       stream_id);

  if (!ParticipantSid::parse(participant_sid)) {
    room_logger().error("dropping remote track due to invalid participant sid: {}", participant_sid);
    co_return;
  }
  if (!TrackSid::parse(track_id)) {
    room_logger().error("dropping remote track due to invalid TrackSid: track_id={}, stream_id={}, err={}", track_id,
                        stream_id, "not a track sid");
    co_return;
  }
  auto participant = remote_by_sid(room, participant_sid);
  if (!participant) {
    room_logger().error("received track from an unknown participant: {}", participant_sid);
    co_return;
  }
  // The task owns all it needs, as `incoming` ends with this coroutine. The lambda is mutable so
  // that it can move its captures onward, which makes it good for one run only.
  start_side_task(
      room, "subscribe " + track_id,
      [participant = *participant, track_id, track = std::move(incoming.track),
       transceiver = std::move(incoming.transceiver), clock = room->clock]() mutable -> boost::asio::awaitable<void> {
        co_await add_subscribed_media_track(std::move(participant), std::move(track_id), std::move(track),
                                            std::move(transceiver), std::move(clock));
      });
}

}  // namespace vokari::room::detail
