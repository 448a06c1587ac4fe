#pragma once
// What the session does around media tracks, media sections and data channels, besides
// its two event handlers (declared with the session):
//  - the remote tracks of single-PC mode that the media library never announced;
//  - receive-only media sections asked for by the server, bounded per request and in all;
//  - the data-channel message-size limit found in an answer;
//  - the track id of a media id, the session's data channels, removing a sender.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media/peer/data_channel.h"
#include "media/peer/peer_connection.h"
#include "media/peer/rtp.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session.h"

namespace vokari::rtc_engine {

// Reports as MediaTrack every (media id, stream id) pair of `peer_connection`'s receivers
// that was not reported yet, here or by the track event.
std::expected<void, EngineError> synthesize_media_track(SessionShared& session,
                                                        const media::PeerConnection& peer_connection);

// Receive-only sections requested by the server. One request adds at most
// kMaxSectionsPerRequest transceivers of a kind, and the publisher never holds more than
// kMaxSectionsPerKind of a kind; what is clipped is logged. Then asks for a negotiation.
inline constexpr std::uint32_t kMaxSectionsPerRequest = 64;
inline constexpr std::uint32_t kMaxSectionsPerKind = 512;
std::expected<void, EngineError> add_media_sections(const std::shared_ptr<SessionShared>& session,
                                                    std::uint32_t audio_count, std::uint32_t video_count);

// The value of the first "a=max-message-size:" line; none when there is no such line or
// its value is not an unsigned 64-bit decimal number.
std::optional<std::uint64_t> read_max_message_size(std::string_view sdp);

// The track id that the publisher's answers gave `mid`.
std::optional<std::string> track_id_for_mid(const SessionShared& session, const std::string& mid);

// Adds `audio_count` and then `video_count` receive-only transceivers; the first failure
// ends it (those added before stay).
std::expected<void, media::RtcError> add_receive_transceivers(const media::PeerConnection& peer_connection,
                                                              std::uint32_t audio_count, std::uint32_t video_count);

// The publisher's own channel of `kind`, or the subscriber's once the server opened it.
std::optional<media::DataChannel> session_data_channel(const SessionShared& session, TransportTarget target,
                                                       DataPacketKind kind);

// Drops the pending publication of the sender's track (its waiter sees no record) and
// removes the sender from the publisher connection.
std::expected<void, media::RtcError> session_remove_track(SessionShared& session, const media::RtpSender& sender);

// The message handler of a "_data_track" channel: text messages are refused with an
// error log line; binary ones are data-track packets for the session's packet hook (taken
// when the handler is installed), while the session lives.
void install_data_track_handler(const media::DataChannel& channel, std::weak_ptr<SessionShared> session);

}  // namespace vokari::rtc_engine
