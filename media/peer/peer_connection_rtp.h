#pragma once
// The peer connection's track and RTP operations: adding transceivers (for a track, or
// receive-only for a media kind), removing a sender's track, listing senders and
// transceivers.

#include <expected>
#include <vector>

#include "media/core/conventions.h"
#include "media/core/media_track.h"
#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"

namespace vokari::media {

// The track is consumed: the connection's reference is all that remains of it here,
// also when the media library refuses.
std::expected<RtpTransceiver, RtcError> peer_connection_add_transceiver(const PeerConnection& pc,
                                                                        MediaStreamTrack track,
                                                                        const RtpTransceiverInit& init);
std::expected<RtpTransceiver, RtcError> peer_connection_add_transceiver_for_media(const PeerConnection& pc,
                                                                                  MediaType type,
                                                                                  const RtpTransceiverInit& init);
std::expected<void, RtcError> peer_connection_remove_track(const PeerConnection& pc, const RtpSender& sender);
std::vector<RtpSender> peer_connection_senders(const PeerConnection& pc);
std::vector<RtpTransceiver> peer_connection_transceivers(const PeerConnection& pc);

}  // namespace vokari::media
