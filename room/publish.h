#pragma once
// What the local participant sends: publishing a track (announce it to the server, wait
// for the server's record, add a send-only transceiver to the publisher with the chosen
// encodings and codec order, renegotiate), taking it off again, publishing every track
// again after the engine rebuilt the session, and the subscription permissions of the
// local tracks.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "room/binding.h"
#include "room/error.h"
#include "room/events.h"
#include "room/participant/participant.h"
#include "room/publication/publication.h"
#include "room/publish_options.h"
#include "room/track/track.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "utils/async/clock.h"

namespace vokari::room {

// How long a publication waits for the server's record of its track.
inline constexpr std::chrono::seconds kPublishTimeout{10};

// The server request announcing `track`: kind, size, mute state, source and the options'
// audio, trailer and encryption choices. `width`/`height` are the video source's size
// (0 for audio); `layers` the layer list the server is told about (empty for audio).
rarizur::AddTrackRequest add_track_request(const LocalTrack& track, const TrackPublishOptions& options,
                                           EncryptionType encryption, std::uint32_t width, std::uint32_t height,
                                           std::span<const RtpEncodingParameters> encodings);

// The codec order of a video transceiver: the capabilities of `codec`'s mime type, those
// with the baseline H.264 profile line first; every other codec is left out.
std::vector<media::RtpCodecCapability> video_codec_preferences(std::span<const media::RtpCodecCapability> capabilities,
                                                               VideoCodec codec);

// The options' preference, or by source: camera keeps the frame rate, screen share the
// resolution, everything else balances the two.
DegradationPreference degradation_preference_for(const TrackPublishOptions& options);

// Adds the send-only transceiver of `track` to the session's publisher with `encodings`
// (and, for video, the options' encoder back end and the codec order taken from
// `video_capabilities`). A refusal after the transceiver was added takes the sender off
// again, so nothing is negotiated or sent without a publication.
std::expected<RtpTransceiver, RoomError> add_publisher_sender(
    SessionLink& session, const LocalTrack& track, std::span<const RtpEncodingParameters> encodings,
    const TrackPublishOptions& options, std::span<const media::RtpCodecCapability> video_capabilities);

// Publishes `track`: the new publication comes back with the track attached, already in
// the participant's map and announced through the participant's published handler. The
// wait for the server's record times out on `clock` after kPublishTimeout. A track that is
// published already is refused (TrackAlreadyPublished).
// Aborted: the server may already hold the announced track, but no sender is added and the
// participant's map is unchanged; the pending entry goes with the abandoned wait.
boost::asio::awaitable<std::expected<LocalTrackPublication, RoomError>> publish_track(
    LocalParticipant participant, LocalTrack track, TrackPublishOptions options,
    std::optional<std::vector<RtpEncodingParameters>> explicit_encodings, rt::Clock& clock);

// Takes the publication `sid` off the publisher and out of the participant, detaches its
// track and renegotiates. "track not found" for a sid the participant does not hold; when
// the sender cannot be removed the publication is still gone and the error is returned.
std::expected<LocalTrackPublication, RoomError> unpublish_track(const LocalParticipant& participant,
                                                                const std::string& sid);

// After a full restart: unpublishes the publication and publishes its track again with
// the options it had, then reports LocalTrackRepublished (with the sid before and the new
// publication) through `dispatch`. A failure is logged and the track stays unpublished.
// Aborted: the track may stay unpublished, and no LocalTrackRepublished is reported.
boost::asio::awaitable<void> republish_track_task(LocalParticipant participant, LocalTrackPublication publication,
                                                  std::function<void(const RoomEvent&)> dispatch, rt::Clock& clock);

// Sends the participant's current subscription permissions to the server.
// Aborted: the permissions may still go out.
boost::asio::awaitable<std::expected<void, RoomError>> send_track_permissions(LocalParticipant participant);

}  // namespace vokari::room
