#pragma once
// The peer connection's track and RTP operations: adding transceivers (for a track, or
// receive-only for a media kind), removing a sender's track, listing senders and
// transceivers, and keeping the connection's send rate near what its senders may send.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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

// The highest send rate the connection's bandwidth estimate may reach, in bit/s, for
// senders whose encodings have these maximum bitrates (absent: no maximum): their sum with
// a quarter more and 200 kbit/s for retransmissions and headers, at most
// kConnectionSendCeiling (also what any encoding without a maximum gives).
//
// Without such a ceiling the estimate only follows the network's reports: loss reports
// alone raise it by about 8 % a second without end (hundreds of Mbit/s within a minute),
// the pacer sends at 2.5 times it, and a sender whose measured rate passes 180 Mbit/s
// gets a video report interval of 360000 / (rate in kbit/s) ms that rounds to zero, on
// which the media library's own check ends the process. 2.5 x kConnectionSendCeiling
// stays well below that rate.
inline constexpr std::uint64_t kConnectionSendCeiling = 50'000'000;
std::uint64_t send_rate_ceiling(std::span<const std::optional<std::int64_t>> encoding_max_bitrates);

// Sets the connection's maximum bitrate to send_rate_ceiling of the encodings of every
// sender that has a track (one with no encodings yet counts as one without a maximum);
// returns the value set.
std::expected<std::uint64_t, RtcError> peer_connection_limit_send_rate(const PeerConnection& pc);

}  // namespace vokari::media
