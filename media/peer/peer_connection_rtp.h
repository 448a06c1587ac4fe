#pragma once
// The peer connection's track and RTP operations: adding transceivers (for a track, or
// receive-only for a media kind), removing a sender's track, listing senders and
// transceivers, and bounding the connection's send rate.

#include <cstdint>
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

// The highest send rate the connection's bandwidth estimate may reach, in bit/s.
//
// Without such a ceiling the estimate only follows the network's reports: loss reports
// alone raise it by about 8 % a second without end (hundreds of Mbit/s within a minute),
// the pacer sends at 2.5 times it, and a sender whose measured rate passes 180 Mbit/s
// gets a video report interval of 360000 / (rate in kbit/s) ms that rounds to zero, on
// which the media library's own check ends the process. 2.5 x kConnectionSendCeiling
// stays well below that rate, and far above what any of our encodings may send, so the
// ceiling never holds back a share that recovers after a poor link (one near the senders'
// own maxima did, in a test of a capped uplink).
inline constexpr std::uint64_t kConnectionSendCeiling = 50'000'000;

// Sets the connection's maximum bitrate (the ceiling of its bandwidth estimate and of its
// probes) to `max_bps`; returns the value set.
std::expected<std::uint64_t, RtcError> peer_connection_limit_send_rate(const PeerConnection& pc,
                                                                       std::uint64_t max_bps = kConnectionSendCeiling);

}  // namespace vokari::media
