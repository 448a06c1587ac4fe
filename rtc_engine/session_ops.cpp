/*
 * Looks up and changes single pieces of a session's media state for its other parts: track ids,
 * receive-only transceivers, data channels and senders. Tables filled while the session runs are
 * read and changed inside their guard, and results are handed out as copies.
 */
#include "rtc_engine/session_ops.h"

#include "media/peer/peer_connection_rtp.h"

namespace vokari::rtc_engine {

std::optional<std::string> track_id_for_mid(const SessionShared& session, const std::string& mid) {
  return session.answer_track_ids.with([&](const auto& ids) -> std::optional<std::string> {
    auto it = ids.find(mid);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  });
}

std::expected<void, media::RtcError> add_receive_transceivers(const media::PeerConnection& peer_connection,
                                                              std::uint32_t audio_count, std::uint32_t video_count) {
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::RecvOnly;
  // Audio is finished before video starts, so counts of 2 and 1 add audio, audio, video.
  for (auto [type, n] :
       {std::pair{media::MediaType::Audio, audio_count}, std::pair{media::MediaType::Video, video_count}}) {
    for (std::uint32_t i = 0; i < n; ++i) {
      auto added = media::peer_connection_add_transceiver_for_media(peer_connection, type, init);
      if (!added) return std::unexpected(added.error());
    }
  }
  return {};
}

std::optional<media::DataChannel> session_data_channel(const SessionShared& session, TransportTarget target,
                                                       DataPacketKind kind) {
  if (target == TransportTarget::Publisher)
    return kind == DataPacketKind::Lossy ? session.lossy_channel : session.reliable_channel;
  // These slots stay empty until the server opens the channel, so the caller must expect none.
  const auto& slot = kind == DataPacketKind::Lossy ? session.received_lossy_channel : session.received_reliable_channel;
  return slot.with([](const std::optional<media::DataChannel>& c) { return c; });
}

std::expected<void, media::RtcError> session_remove_track(SessionShared& session, const media::RtpSender& sender) {
  // A sender without a track has no pending publication to look up and goes straight to the
  // removal.
  if (auto track = sender.track()) {
    // Dropped outside the lock: the waiter's wake-up runs no code of ours, but nothing
    // is gained by holding the table while it happens.
    std::optional<rt::OneshotSender<pb::TrackInfo>> dropped;
    // `extract` takes the entry out whole, so its sender can be moved into `dropped`, which ends
    // with this block, before the sender is removed from the connection.
    session.pending_publications.with([&](auto& pending) {
      if (auto node = pending.extract(track->id())) dropped.emplace(std::move(node.mapped()));
    });
  }
  return media::peer_connection_remove_track(session.publisher->peer_connection(), sender);
}

}  // namespace vokari::rtc_engine
