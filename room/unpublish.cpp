// Taking local tracks off the publisher, publishing them again after a full restart, and
// the subscription permissions of the local tracks.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "room/publish.h"
#include "rtc_engine/rtc_events.h"
#include "utils/log.h"

namespace vokari::room {

namespace {
spdlog::logger& room_logger() { return log::logger("room"); }

// The media id that tags the BUNDLE group of the connection's last local description: the
// section whose transport every bundled section shares.
std::optional<std::string> bundle_tag(const media::PeerConnection& pc) {
  const auto local = pc.local_description();
  if (!local) return std::nullopt;
  const std::string sdp = local->to_string();
  static constexpr std::string_view kGroup = "a=group:BUNDLE ";
  auto at = sdp.find(kGroup);
  if (at == std::string::npos) return std::nullopt;
  at += kGroup.size();
  const auto end = sdp.find_first_of(" \r\n", at);
  if (end == at) return std::nullopt;
  return sdp.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Takes the sender's track off the publisher and, unless its section tags the BUNDLE
// group, stops the transceiver once no offer is open (an answer to an offer made before
// the stop would reach the stopped sender). A removed track only idles the transceiver,
// and the library keeps its send stream and encoder for as long as the connection lives
// (one set per publication: a share started and stopped twenty times held twenty); a
// stopped one's section is rejected and freed at the next negotiation, and a later
// publication may take the section over. The section that tags the group stays idle instead: rejecting it moves
// the whole group onto a new transport, which the media server would have to set up anew.
std::expected<void, media::RtcError> retire_sender(SessionLink& session, const media::RtpTransceiver& transceiver) {
  if (auto removed = session.remove_track(transceiver.sender()); !removed) return removed;
  const auto mid = transceiver.mid();
  if (mid && mid == bundle_tag(session.publisher())) return {};
  session.stop_transceiver(transceiver);
  return {};
}

}  // namespace

std::expected<LocalTrackPublication, RoomError> unpublish_track(const LocalParticipant& participant,
                                                                const std::string& sid) {
  auto removed = participant_remove_publication(participant, sid);
  if (!removed) return std::unexpected(RoomError::internal("track not found"));
  const LocalTrackPublication publication = *removed->local();
  const std::shared_ptr<EngineLink> engine = participant.core()->engine;

  // A published local track holds its transceiver; one without (a publish that never got
  // that far) has no sender to remove.
  std::expected<void, RoomError> sender_removed;
  const auto track = local_publication_track(publication);
  const auto transceiver = track ? handle_of(*track).transceiver() : std::nullopt;
  if (transceiver) {
    if (auto done = retire_sender(*engine->session_now(), *transceiver); !done)
      sender_removed = std::unexpected(RoomError{RoomError::Engine{rtc_engine::EngineError(std::move(done.error()))}});
  }
  if (track) {
    if (const auto* video = std::get_if<LocalVideoTrack>(&*track))
      video_track_set_transceiver(*video, std::nullopt);
    else
      handle_of(*track).set_transceiver(std::nullopt);
  }

  fire(participant.local()->local_track_unpublished, participant, publication);
  publication_attach_track(publication, std::nullopt);

  if (!sender_removed) return std::unexpected(std::move(sender_removed.error()));
  engine->start_task("publisher negotiation", [engine]() { return engine->publisher_negotiation(); });
  return publication;
}

boost::asio::awaitable<void> republish_track_task(LocalParticipant participant, LocalTrackPublication publication,
                                                  std::function<void(const RoomEvent&)> dispatch, rt::Clock& clock) {
  const std::string previous_sid = publication.sid();
  // Taken first: unpublishing detaches it.
  const std::optional<LocalTrack> track = local_publication_track(publication);
  (void)unpublish_track(participant, previous_sid);
  const TrackPublishOptions options = publication.publish_options();
  if (!track) {
    room_logger().error("failed to republish track {} after rtc_engine restarted: {}", publication.name(),
                        "the publication holds no track");
    co_return;
  }
  auto republished = co_await publish_track(participant, *track, options, std::nullopt, clock);
  if (!republished) {
    room_logger().error("failed to republish track {} after rtc_engine restarted: {}", handle_of(*track).name(),
                        to_string(republished.error()));
    co_return;
  }
  dispatch(event::LocalTrackRepublished{previous_sid, *republished, participant, *track});
}

boost::asio::awaitable<std::expected<void, RoomError>> send_track_permissions(LocalParticipant participant) {
  auto& local = *participant.local();
  bool all_participants = true;
  {
    std::lock_guard l(local.all_participants_lock);
    all_participants = local.all_participants_allowed;
  }
  std::vector<detail::TrackPermissionEntry> permissions;
  {
    std::lock_guard l(local.permissions_lock);
    permissions = local.track_permissions;
  }
  rarizur::SignalRequest request;
  auto& update = *request.mutable_subscription_permission();
  update.set_all_participants(all_participants);
  for (const auto& entry : permissions) {
    auto& p = *update.add_track_permissions();
    p.set_participant_identity(entry.participant_identity);
    p.set_all_tracks(entry.all_tracks);
    for (const auto& sid : entry.allowed_track_sids) p.add_track_sids(sid);
  }
  co_await participant.core()->engine->forward_request(std::move(request));
  co_return std::expected<void, RoomError>{};
}

}  // namespace vokari::room
