/*
 * Publishes one local track in a fixed order: encodings are computed, the track is announced, the
 * server's record becomes a publication, and only then does a transceiver go on the publisher and
 * renegotiation start. Each stage hands back a RoomError on failure and ends the sequence, so the
 * participant's map and handlers are touched only once the sender exists. One set of encodings,
 * made at the start, feeds the announced layers, the bitrate hint and the transceiver, which keeps
 * the three in agreement. The current session is looked up twice, because the wait for the server
 * lies between announcing the track and adding its sender.
 */
#include "room/publish.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

#include "media/peer/peer_connection_rtp.h"
#include "room/video_encoding.h"
#include "rtc_engine/rtc_events.h"
#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::room {

namespace {

spdlog::logger& publish_logger() { return log::logger("room.participant"); }

// In bit/s; prepare falls back to it when the options name no audio bitrate.
constexpr std::uint64_t kDefaultAudioBitrate = 48'000;
constexpr std::string_view kBaselineH264 = "profile-level-id=42e01f";

// These three helpers wrap a failure as RoomError::Engine, so callers handle one error type
// whether it began as plain text or as an error of the RTC library.
RoomError engine_failure(rtc_engine::EngineError error) { return {RoomError::Engine{std::move(error)}}; }
RoomError engine_internal(std::string text) {
  return engine_failure(rtc_engine::EngineError::internal(std::move(text)));
}
RoomError engine_rtc(media::RtcError error) { return engine_failure(rtc_engine::EngineError(std::move(error))); }

std::string_view degradation_name(DegradationPreference p) {
  switch (p) {
    case DegradationPreference::MaintainFramerateAndResolution: return "MaintainFramerateAndResolution";
    case DegradationPreference::MaintainFramerate: return "MaintainFramerate";
    case DegradationPreference::MaintainResolution: return "MaintainResolution";
    case DegradationPreference::Balanced: return "Balanced";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator is not handled.
  return "Balanced";
}

bool any_trailer(const TrackPublishOptions& o) {
  return o.trailer_user_timestamp || o.trailer_frame_id || o.trailer_user_data;
}

// Decides whether the request gets a codec entry of its own. A single encoding whose mode has two
// or more spatial layers qualifies even with `simulcast` off, as its layers travel inside one
// stream. Otherwise both the option and at least two encodings are needed: two encodings with
// `simulcast` off give false, and so does one encoding without a mode.
bool sends_simulcast_codec(const TrackPublishOptions& options, std::span<const RtpEncodingParameters> encodings) {
  if (encodings.size() == 1 && encodings[0].scalability_mode &&
      spatial_layer_count(*encodings[0].scalability_mode) >= 2)
    return true;
  return options.simulcast && encodings.size() >= 2;
}

// The sender's degradation preference; a refusal only warns.
void apply_degradation_preference(const RtpSender& sender, const TrackPublishOptions& options, std::uint32_t height) {
  const DegradationPreference preference = degradation_preference_for(options);
  // The sender's present parameters are read, one field is changed and the whole set is written
  // back, so the encodings given to the transceiver survive the call.
  RtpParameters parameters = sender.parameters();
  parameters.degradation_preference = static_cast<std::int32_t>(preference);
  if (auto done = sender.set_parameters(parameters); !done) {
    publish_logger().warn("Failed to set degradation preference: {}", media::to_string(done.error()));
    return;
  }
  publish_logger().debug("Set degradation preference to {} for video track (height={})", degradation_name(preference),
                         height);
}

// A trailer handler on the sender when the track's frames carry trailer features or its
// send timing is wanted.
void install_packet_trailer(const LocalVideoTrack& track, const RtpSender& sender, const TrackPublishOptions& options,
                            const std::string& sid) {
  bool timing = false;
  {
    // The lock covers only this one look at the metadata; it is released before the logging and
    // the handler calls below.
    std::lock_guard l(track.local()->frame_metadata_lock);
    timing = track.local()->frame_metadata.has_value();
  }
  const bool trailer = any_trailer(options);
  if (!trailer && !timing) return;
  publish_logger().info(
      "sender frame transformer enabled for local video track {} (packet_trailer={}, publish_timing={})", sid, trailer,
      timing);
  auto handler = PacketTrailerHandler::for_sender(sender);
  // When only the timing is wanted the handler is still installed, but with trailers switched off.
  handler.set_enabled(trailer);
  video_track_set_packet_trailer_handler(track, handler);
  track.video_source().set_packet_trailer_handler(handler);
}

// Announces the track and waits for the server's record of it, holding the session
// current meanwhile.
boost::asio::awaitable<std::expected<rarizur::TrackInfo, RoomError>> announce(EngineLink& engine,
                                                                              rarizur::AddTrackRequest request,
                                                                              rt::Clock& clock) {
  auto current = co_await engine.current_session();
  if (!current) co_return std::unexpected(RoomError{RoomError::Engine{current.error()}});
  SessionLink& session = *current->session;
  // Copied now because the request is moved into the signal below, and the timeout path still
  // needs the cid.
  const std::string cid = request.cid();
  // The pending entry is registered before the request goes out, so even a very quick reply finds
  // someone waiting. An empty result means no entry was made for this cid, and nothing is sent.
  auto record = session.add_pending_publication(cid);
  if (!record) co_return std::unexpected(engine_internal("track already published"));
  rarizur::SignalRequest signal;
  *signal.mutable_add_track() = std::move(request);
  session.send_request(std::move(signal));

  rt::Sleep deadline(clock, kPublishTimeout);
  // The index tells who won: 0 is the server's record, 1 is the deadline.
  auto outcome = co_await rt::select(*record, deadline);
  if (outcome.index() == 1) {
    // Without this the abandoned entry would stay behind under the cid after the caller was told
    // of the timeout.
    session.remove_pending_publication(cid);
    co_return std::unexpected(engine_internal("track publication timed out, no response received from the server"));
  }
  auto& info = std::get<0>(outcome);
  // The wait can also end before the deadline without a record, which is reported apart from the
  // timeout.
  if (!info) co_return std::unexpected(engine_internal("track publication cancelled"));
  co_return std::move(*info);
}

}  // namespace

rarizur::AddTrackRequest add_track_request(const LocalTrack& track, const TrackPublishOptions& options,
                                           EncryptionType encryption, std::uint32_t width, std::uint32_t height,
                                           std::span<const RtpEncodingParameters> encodings) {
  const TrackHandle& handle = handle_of(track);
  const bool video = std::holds_alternative<LocalVideoTrack>(track);
  const bool screen_audio = options.source == TrackSource::ScreenShareAudio;
  rarizur::AddTrackRequest r;
  // The native track's id serves as cid: announce files the pending publication under it, and the
  // codec entry below repeats it.
  r.set_cid(handle.native_id());
  r.set_name(handle.name());
  r.set_type(video ? rarizur::VIDEO : rarizur::AUDIO);
  r.set_width(video ? width : 0);
  r.set_height(video ? height : 0);
  r.set_muted(handle.muted());
  r.set_source(static_cast<rarizur::TrackSource>(options.source));
  // The protocol states this and the next field as negatives, so the options are inverted.
  r.set_disable_dtx(!options.dtx);
  // Encryption overrides the option: with `red` true and encryption on, the field is still true.
  // It is false only when there is no encryption and `red` is set.
  r.set_disable_red(encryption != EncryptionType::None || !options.red);
  r.set_encryption(static_cast<rarizur::Encryption::Type>(encryption));
  r.set_stream(options.stream);
  r.set_backup_codec_policy(0);
  if (options.preconnect_buffer) r.add_audio_features(rarizur::TF_PRECONNECT_BUFFER);
  if (screen_audio) r.add_audio_features(rarizur::TF_STEREO);
  // Stereo follows from the source alone, so the feature above and this flag are set together for
  // screen share audio and not for other sources.
  r.set_stereo(screen_audio);
  if (options.trailer_user_timestamp) r.add_packet_trailer_features(rarizur::PTF_USER_TIMESTAMP);
  if (options.trailer_frame_id) r.add_packet_trailer_features(rarizur::PTF_FRAME_ID);
  if (options.trailer_user_data) r.add_packet_trailer_features(rarizur::PTF_USER_DATA);
  // Audio is complete here; layers and codec entries exist for video only.
  if (!video) return r;
  // The layers must be in the request before the codec entry is built, because that entry copies
  // them.
  for (auto& layer : compute_video_layers(width, height, encodings)) *r.add_layers() = std::move(layer);
  if (sends_simulcast_codec(options, encodings)) {
    auto& codec = *r.add_simulcast_codecs();
    codec.set_codec(std::string(to_string(options.video_codec)));
    codec.set_cid(r.cid());
    *codec.mutable_layers() = r.layers();
    codec.set_video_layer_mode(0);
  }
  return r;
}

std::vector<media::RtpCodecCapability> video_codec_preferences(std::span<const media::RtpCodecCapability> capabilities,
                                                               VideoCodec codec) {
  const std::string wanted = "video/" + std::string(to_string(codec));
  std::vector<media::RtpCodecCapability> first, rest;
  for (const auto& c : capabilities) {
    std::string mime = c.mime_type;
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::ranges::transform(mime, mime.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (mime != wanted) continue;
    const bool baseline = c.sdp_fmtp_line && c.sdp_fmtp_line->find(kBaselineH264) != std::string::npos;
    (baseline ? first : rest).push_back(c);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

DegradationPreference degradation_preference_for(const TrackPublishOptions& options) {
  // A preference set in the options wins over the source.
  if (options.degradation_preference) return *options.degradation_preference;
  switch (options.source) {
    case TrackSource::Camera: return DegradationPreference::MaintainFramerate;
    case TrackSource::ScreenShare: return DegradationPreference::MaintainResolution;
    // TrackSource::Unknown, the default of the options, ends up here too.
    default: return DegradationPreference::Balanced;
  }
}

std::expected<RtpTransceiver, RoomError> add_publisher_sender(
    SessionLink& session, const LocalTrack& track, std::span<const RtpEncodingParameters> encodings,
    const TrackPublishOptions& options, std::span<const media::RtpCodecCapability> video_capabilities) {
  const auto* video = std::get_if<LocalVideoTrack>(&track);
  media::RtpTransceiverInit init;
  init.direction = media::RtpTransceiverDirection::SendOnly;
  init.send_encodings.assign(encodings.begin(), encodings.end());
  const media::MediaStreamTrack native = video ? media::MediaStreamTrack(video->rtc_track())
                                               : media::MediaStreamTrack(std::get<LocalAudioTrack>(track).rtc_track());
  auto added = media::peer_connection_add_transceiver(session.publisher(), native, init);
  // No transceiver was added at this point, so there is nothing to take back.
  if (!added) return std::unexpected(engine_rtc(std::move(added.error())));
  // The encoder back end and the codec order concern video only, so an audio transceiver is
  // finished.
  if (!video) return std::move(*added);
  added->sender().set_video_encoder_backend(options.encoder_backend);
  // The order has to be in place before an offer is created, so it is set here, ahead of the
  // negotiation that complete starts.
  if (auto set = added->set_codec_preferences(video_codec_preferences(video_capabilities, options.video_codec)); !set) {
    // The transceiver must not stay on the publisher: it would be negotiated and sent
    // with no publication behind it.
    if (auto removed = session.remove_track(added->sender()); !removed)
      publish_logger().warn("failed to remove the sender of an unpublished track: {}",
                            media::to_string(removed.error()));
    // The caller gets the refusal that started the cleanup; a failed removal is only logged.
    return std::unexpected(engine_rtc(std::move(set.error())));
  }
  return std::move(*added);
}

namespace {

// The encodings of `track` and the server request announcing it.
struct Announcement {
  // Still needed after the request has been moved away: publish_track sums them for the bitrate
  // hint and gives them to the transceiver.
  std::vector<RtpEncodingParameters> encodings;
  rarizur::AddTrackRequest request;
  // Stays 0 for audio. Later it serves only the debug line about the degradation preference.
  std::uint32_t height = 0;
};

Announcement prepare(const LocalParticipant& participant, const LocalTrack& track, const TrackPublishOptions& options,
                     std::optional<std::vector<RtpEncodingParameters>> explicit_encodings) {
  Announcement a;
  std::uint32_t width = 0;
  if (const auto* video = std::get_if<LocalVideoTrack>(&track)) {
    // The size is read once, so the computed encodings and the announced layers rest on the same
    // resolution even if the source changes meanwhile.
    const auto size = video->video_source().resolution();
    width = size.width;
    a.height = size.height;
    a.encodings =
        explicit_encodings ? std::move(*explicit_encodings) : compute_video_encodings(width, a.height, options);
  } else {
    RtpEncodingParameters audio;
    // The option is unsigned and the encoding field signed, hence the cast. An option of 64,000 is
    // used as it is; an absent one gives 48,000.
    audio.max_bitrate = static_cast<std::int64_t>(options.audio_encoding.value_or(kDefaultAudioBitrate));
    a.encodings.push_back(std::move(audio));
  }
  a.request = add_track_request(track, options, participant.local()->encryption_type, width, a.height, a.encodings);
  return a;
}

// The publication from the server's record, with the track attached.
std::expected<LocalTrackPublication, RoomError> make_publication(const LocalTrack& track,
                                                                 const rarizur::TrackInfo& info,
                                                                 const TrackPublishOptions& options) {
  // The track takes over the server's record first, and a failure here means no publication is
  // created.
  if (auto updated = track_update_info(handle_of(track), info); !updated)
    return std::unexpected(RoomError::internal(updated.error()));
  auto created = new_local_publication(info, track, options);
  if (!created) return std::unexpected(RoomError::internal(created.error()));
  // Has to happen before the published handler fires: the room's handler drops a publication that
  // has no track.
  publication_attach_track(*created, Track(track));
  return std::move(*created);
}

// The sender, on the session that `current` keeps current until this returns.
std::expected<RtpTransceiver, RoomError> add_sender_now(CurrentSession current, const LocalTrack& track,
                                                        std::span<const RtpEncodingParameters> encodings,
                                                        const TrackPublishOptions& options) {
  const bool video = std::holds_alternative<LocalVideoTrack>(track);
  // Capabilities are queried for video only, since add_publisher_sender does not read the list for
  // audio. The local variable keeps the codecs alive while the span passed below refers to them.
  const auto capabilities = video
                                ? media::rtp_capabilities(media_runtime_instance()->factory(), media::MediaType::Video)
                                : media::RtpCapabilities{};
  return add_publisher_sender(*current.session, track, encodings, options, capabilities.codecs);
}

// Everything after the sender exists: the track keeps its transceiver, video gets its
// sender settings, the publisher renegotiates and the participant lists the publication.
void complete(const LocalParticipant& participant, const LocalTrack& track, const LocalTrackPublication& publication,
              const RtpTransceiver& transceiver, const TrackPublishOptions& options, std::uint32_t height,
              bool announced_muted) {
  const std::shared_ptr<EngineLink> engine = participant.core()->engine;
  if (const auto* video = std::get_if<LocalVideoTrack>(&track)) {
    // From now on the track holds a transceiver, which is what makes a second publish_track call
    // on it return TrackAlreadyPublished.
    video_track_set_transceiver(*video, transceiver);
    apply_degradation_preference(transceiver.sender(), options, height);
    install_packet_trailer(*video, transceiver.sender(), options, publication.sid());
  } else {
    handle_of(track).set_transceiver(transceiver);
  }
  // Started once the sender has its settings, and not waited for. The task captures the shared
  // pointer, so the engine lives until the negotiation ends.
  engine->start_task("publisher negotiation", [engine]() { return engine->publisher_negotiation(); });
  // Listed before the handler fires, so a handler that looks in the participant finds the
  // publication.
  participant_add_publication(participant, publication);
  fire(participant.local()->local_track_published, participant, publication);
  // A muted track stays silent: its native track is enabled only while it is unmuted
  // (a republish after a full restart goes through here with the mute in place, and an
  // unmute that lands meanwhile is kept).
  track_enable_unless_muted(handle_of(track));
  // A mute change after the request was built was reported to no one.
  local_publication_report_mute_since(publication, announced_muted);
}

}  // namespace

// The coroutine frame's own new and delete match (see README: GCC 12 and coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<std::expected<LocalTrackPublication, RoomError>> publish_track(
    LocalParticipant participant, LocalTrack track, TrackPublishOptions options,
    std::optional<std::vector<RtpEncodingParameters>> explicit_encodings, rt::Clock& clock) {
  // The participant, track and options are parameters by value, so the coroutine frame keeps them
  // across its suspensions. The clock is a reference and must outlive the awaitable.
  const std::shared_ptr<EngineLink> engine = participant.core()->engine;
  // A published track holds its transceiver until it is unpublished; a second publication
  // would put a second sender of the same track on the publisher.
  if (handle_of(track).transceiver()) co_return std::unexpected(RoomError{RoomError::TrackAlreadyPublished{}});
  Announcement a = prepare(participant, track, options, std::move(explicit_encodings));
  // Read before the request is moved away; complete uses it to tell whether the mute state changed
  // while the server was answering.
  const bool announced_muted = a.request.muted();
  auto info = co_await announce(*engine, std::move(a.request), clock);
  if (!info) co_return std::unexpected(std::move(info.error()));
  auto publication = make_publication(track, *info, options);
  if (!publication) co_return publication;

  // The session held by announce was let go when it returned, so the current one is fetched again
  // and the sender goes on whichever session is current now.
  auto current = co_await engine->current_session();
  if (!current) co_return std::unexpected(RoomError{RoomError::Engine{current.error()}});
  if (std::holds_alternative<LocalVideoTrack>(track)) {
    // The start-bitrate hint is in place before the sender asks for the offer it shapes.
    std::uint64_t target = 0;
    // Absent or negative bitrates count as 0. Three encodings of 150,000, 500,000 and 1,700,000
    // give a target of 2,350,000.
    for (const auto& e : a.encodings)
      target += static_cast<std::uint64_t>(std::max<std::int64_t>(e.max_bitrate.value_or(0), 0));
    // A sum of 0 is passed as no value, not as a target of zero.
    co_await current->session->set_publisher_bitrate(target ? std::optional(target) : std::nullopt,
                                                     options.source == TrackSource::ScreenShare);
  }
  // Nothing suspends from here to the final return, so an abort cannot fall between adding the
  // sender and listing its publication.
  auto transceiver = add_sender_now(std::move(*current), track, a.encodings, options);
  if (!transceiver) co_return std::unexpected(std::move(transceiver.error()));
  complete(participant, track, *publication, *transceiver, options, a.height, announced_muted);
  co_return publication;
}
#pragma GCC diagnostic pop

}  // namespace vokari::room
