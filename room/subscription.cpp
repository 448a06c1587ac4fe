// A received media track attached to its remote publication: a short wait for the
// publication, then the remote track built, matched to the publication and reported.

#include <chrono>

#include "room/room_handlers.h"

namespace vokari::room::detail {

namespace {

constexpr auto kPublicationWait = std::chrono::seconds(5);
constexpr auto kPublicationPoll = std::chrono::milliseconds(50);

}  // namespace

boost::asio::awaitable<void> add_subscribed_media_track(RemoteParticipant participant, std::string sid,
                                                        media::MediaStreamTrack track, RtpTransceiver transceiver,
                                                        std::shared_ptr<rt::Clock> clock) {
  const auto deadline = clock->now() + kPublicationWait;
  auto publication = get_track_publication(participant, sid);
  while (!publication && clock->now() < deadline) {
    co_await rt::sleep_until(*clock, std::min(deadline, clock->now() + kPublicationPoll));
    publication = get_track_publication(participant, sid);
  }
  if (!publication) {
    room_logger().error("could not find published track with sid: {}", sid);
    fire(remote_participant_events(participant).track_subscription_failed, participant, sid, "track not found: " + sid);
    co_return;
  }

  std::optional<RemoteTrack> remote;
  if (publication->kind() == TrackKind::Audio) {
    if (const auto* audio = track.audio())
      remote = RemoteTrack(new_remote_audio_track(publication->sid(), publication->name(), *audio));
  } else if (const auto* video = track.video()) {
    remote = RemoteTrack(new_remote_video_track(publication->sid(), publication->name(), *video));
  }
  if (!remote) {
    // The server's record and the media disagree; the track is useless to the room.
    room_logger().error("dropping remote track {}: its kind is not the publication's ({})", sid,
                        to_string(publication->kind()));
    co_return;
  }
  const auto& handle = handle_of(*remote);
  handle.set_transceiver(std::move(transceiver));

  rarizur::TrackInfo info;
  info.set_sid(publication->sid());
  info.set_type(publication->kind() == TrackKind::Audio ? rarizur::AUDIO : rarizur::VIDEO);
  info.set_name(publication->name());
  info.set_source(static_cast<rarizur::TrackSource>(publication->source()));
  info.set_muted(publication->muted());
  if (auto applied = track_update_info(handle, info); !applied)
    room_logger().warn("could not apply the publication to track {}: {}", sid, applied.error());
  // A receiver the server reuses for this track may hold the video track that an earlier
  // unpublication switched off; the new track's state starts unmuted, so muting by state
  // alone would leave it off and the picture black.
  if (std::holds_alternative<RemoteVideoTrack>(*remote)) handle.set_native_enabled(!publication->muted());
  track_set_muted(Track(*remote), publication->muted());

  // The participant may have left, or the track been unpublished, while this waited: the
  // publication is not put back and no receive cryptor is made for it.
  std::lock_guard attach(participant.remote()->attach_lock);
  const auto current = get_track_publication(participant, sid);
  if (participant.remote()->removed || !current || !current->same_as(*publication)) {
    room_logger().debug("dropping remote track {}: its publication is gone", sid);
    co_return;
  }
  remote_add_publication(participant, *publication);
  remote_publication_set_track(*publication, std::move(remote));
}

}  // namespace vokari::room::detail
