// Engine events that change the room record or the participants' status, or carry data
// for the listeners.

#include <algorithm>
#include <numeric>

#include "room/room_handlers.h"

namespace vokari::room::detail {

// Applies engine events to the room's shared state and passes the results to the listeners. The
// usual path is to find the participant or local publication an event names, store the new values
// under the lock that guards them, and dispatch a room event. Changes to the room record are
// dispatched with record_lock still held, while the speaker and participant locks are released
// before dispatch. Data-stream packets also go on to the data-stream service, and mute and
// dynacast updates act on the local publications.
ConnectionQuality connection_quality_from_code(int code) {
  switch (code) {
    case rarizur::GOOD: return ConnectionQuality::Good;
    case rarizur::EXCELLENT: return ConnectionQuality::Excellent;
    case rarizur::LOST: return ConnectionQuality::Lost;
    // Every code but the three above reads as Poor, so an unknown one still gives a usable
    // quality.
    default: return ConnectionQuality::Poor;
  }
}

// Holds record_lock throughout, so readers of the record see the update whole or not at all. At
// most one RoomUpdated is sent, after every field is stored.
void handle_room_update(const Room& room, const rarizur::Room& update) {
  std::unique_lock l(room->record_lock);
  auto& r = room->record;
  bool changed = false;
  if (update.metadata() != r.metadata) {
    // The exchange keeps the old text for the event: metadata going from "a" to "b" sends
    // RoomMetadataChanged with "a" and "b", and RoomUpdated follows at the end.
    std::string old = std::exchange(r.metadata, update.metadata());
    dispatch(room, event::RoomMetadataChanged{std::move(old), r.metadata});
    changed = true;
  }
  // An empty sid leaves the stored one alone, while a malformed one clears it. Neither this nor
  // the creation time below sets changed, so an update that differs only in those sends no event.
  if (!update.sid().empty()) {
    if (RoomSid::parse(update.sid())) {
      r.sid = update.sid();
      (void)room->sid.resolve(update.sid());  // later sids leave the first one waiters saw
    } else {
      r.sid.reset();
    }
  }
  // Writes a field only when it differs and notes that something changed; repeating the same
  // update therefore sends nothing.
  auto store = [&changed](auto& field, const auto& value) {
    if (field == value) return;
    field = value;
    changed = true;
  };
  store(r.name, update.name());
  store(r.empty_timeout, update.empty_timeout());
  store(r.departure_timeout, update.departure_timeout());
  store(r.max_participants, update.max_participants());
  store(r.num_participants, update.num_participants());
  store(r.num_publishers, update.num_publishers());
  store(r.active_recording, update.active_recording());
  r.creation_time_ms = update.creation_time_ms();
  if (changed) dispatch(room, event::RoomUpdated{r});
}

// Inactive speakers are processed too, since their entry is what clears the speaking flag.
// Participants the update does not name keep their flag and level, but the room's active list is
// replaced by the active speakers of this update alone. An update with none empties the list and
// still sends the event.
void handle_speakers_changed(const Room& room, const std::vector<rarizur::SpeakerInfo>& speakers) {
  std::vector<std::pair<float, Participant>> active;
  for (const auto& speaker : speakers) {
    if (!ParticipantSid::parse(speaker.sid())) {
      room_logger().warn("ignoring a speaker with an invalid sid: {}", speaker.sid());
      continue;
    }
    auto participant = participant_by_sid(room, speaker.sid());
    if (!participant) continue;
    auto& core = *participant->handle().core();
    {
      std::unique_lock l(core.details_lock);
      core.details.speaking = speaker.active();
    }
    {
      std::unique_lock l(core.details_lock);
      core.details.audio_level = speaker.level();
    }
    if (speaker.active()) active.emplace_back(speaker.level(), std::move(*participant));
  }
  // Quietest first; equal levels keep the server's order.
  std::vector<std::size_t> order(active.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::stable_sort(order, {}, [&active](std::size_t i) { return active[i].first; });
  std::vector<Participant> sorted;
  sorted.reserve(active.size());
  for (std::size_t i : order) sorted.push_back(active[i].second);
  {
    std::unique_lock l(room->speakers_lock);
    // Copied here because the same list is moved into the event below, once the lock is released.
    room->active_speakers = sorted;
  }
  dispatch(room, event::ActiveSpeakersChanged{std::move(sorted)});
}

void handle_connection_quality(const Room& room, const std::vector<rarizur::ConnectionQualityInfo>& updates) {
  for (const auto& update : updates) {
    if (!ParticipantSid::parse(update.participant_sid())) {
      room_logger().warn("ignoring a connection quality with an invalid sid: {}", update.participant_sid());
      continue;
    }
    auto participant = participant_by_sid(room, update.participant_sid());
    if (!participant) continue;
    const auto quality = connection_quality_from_code(update.quality());
    {
      // Stored before the event goes out, so a listener that looks at the participant on hearing
      // it finds the new quality. The lock ends with this block, before the participant is moved
      // into the event.
      std::unique_lock l(participant->handle().core()->details_lock);
      participant->handle().core()->details.connection_quality = quality;
    }
    dispatch(room, event::ConnectionQualityChanged{quality, std::move(*participant)});
  }
}

void handle_refresh_token(const Room& room, const std::string& /*url*/, const std::string& token) {
  // No plugin of this program needs the address or the token; the listener gets the token.
  dispatch(room, event::TokenRefreshed{token});
}

// The segments reach the listeners even when the speaker or the track is unknown; those fields are
// then empty. A publication is looked up only when the track sid is well formed and the
// participant was found.
void handle_transcription(const Room& room, rtc_engine::event::Transcription transcription) {
  const auto& identity = transcription.participant_identity.value;
  auto participant = participant_for_identity(room.local_participant(), room->remote_participants, identity);
  std::optional<TrackPublication> publication;
  if (!TrackSid::parse(transcription.track_sid)) {
    room_logger().warn("transcription with an invalid track sid: {}", transcription.track_sid);
  } else if (participant) {
    if (const auto* local = participant->local()) {
      if (auto p = local_get_publication(*local, transcription.track_sid)) publication.emplace(std::move(*p));
    } else if (auto p = get_track_publication(*participant->remote(), transcription.track_sid)) {
      publication.emplace(std::move(*p));
    }
  }
  dispatch(room, event::TranscriptionReceived{std::move(participant), std::move(publication),
                                              std::move(transcription.segments)});
}

void handle_sip_dtmf(const Room& room, rtc_engine::event::SipDTMF dtmf) {
  std::optional<RemoteParticipant> participant;
  // An event naming nobody is passed on without a participant, but one naming an identity that is
  // not in the remote map is dropped.
  if (dtmf.participant_identity) {
    participant = room.remote_participant(dtmf.participant_identity->value);
    if (!participant) return;
  }
  dispatch(room, event::SipDTMFReceived{dtmf.code, std::move(dtmf.digit), std::move(participant)});
}

void handle_data(const Room& room, rtc_engine::event::Data data) {
  std::optional<RemoteParticipant> sender;
  if (data.participant_identity) sender = room.remote_participant(data.participant_identity->value);
  // The sid is a fallback, used when the identity is absent or matches no remote participant.
  if (!sender && data.participant_sid) sender = remote_by_sid(room, data.participant_sid->value);
  if (sender) note_data_encryption(*sender, data.encryption_type != rtc_engine::EncryptionType::None);
  // One immutable copy of the bytes, held by shared pointer, so copies of the event need not copy
  // the payload.
  auto payload = std::make_shared<const std::string>(data.payload.begin(), data.payload.end());
  std::optional<std::string> identity;
  // A found sender's own identity wins over the one in the packet. If the packet names "a" and
  // neither lookup finds anyone, the event has no sender but still carries "a". This must run
  // before sender is moved into the event.
  if (sender) {
    identity = sender->identity();
  } else if (data.participant_identity) {
    identity = data.participant_identity->value;
  }
  dispatch(room, event::DataReceived{std::move(payload), std::move(data.topic), static_cast<DataPacketKind>(data.kind),
                                     std::move(sender), std::move(identity)});
}

void handle_chat_message(const Room& room, rtc_engine::event::ChatMessage chat) {
  auto sender = room.remote_participant(chat.participant_identity.value);
  // Unlike plain data, a chat message whose sender is not a known remote participant is dropped.
  if (!sender) return;
  dispatch(room, event::ChatMessageReceived{std::move(chat.message), std::move(sender)});
}

void handle_data_stream(const Room& room, DataStreamInput packet) {
  if (auto* header = std::get_if<rtc_engine::event::DataStreamHeader>(&packet)) {
    if (auto sender = room.remote_participant(header->participant_identity))
      note_data_encryption(*sender, header->encryption_type != rtc_engine::EncryptionType::None);
    const auto& topic = header->header.topic();
    // Headers on the two RPC topics are kept from the listeners, yet they still reach the
    // data-stream service below like any other packet.
    if (topic != "rz.rpc_request" && topic != "rz.rpc_response")
      dispatch(room, event::StreamHeaderReceived{header->header, header->participant_identity});
  } else if (auto* chunk = std::get_if<rtc_engine::event::DataStreamChunk>(&packet)) {
    // The service receives the chunk without its iv field; headers and trailers are passed on
    // unchanged.
    chunk->chunk.clear_iv();
  }
  // Must come last: the packet is moved away here, and header and chunk above point into it.
  if (room->services->data_stream_input) room->services->data_stream_input(std::move(packet));
}

void handle_local_track_subscribed(const Room& room, const std::string& track_sid) {
  if (!TrackSid::parse(track_sid)) {
    room_logger().warn("local track subscribed with an invalid track sid: {}", track_sid);
    return;
  }
  auto publications = local_track_publications(room.local_participant());
  auto it = publications.find(track_sid);
  // A sid that matches no local publication is passed over silently, as is a publication that
  // holds no track.
  if (it == publications.end()) return;
  if (auto track = local_publication_track(it->second)) dispatch(room, event::LocalTrackSubscribed{std::move(*track)});
}

void handle_server_mute(const Room& room, const std::string& sid, bool muted) {
  if (!TrackSid::parse(sid)) {
    room_logger().warn("Invalid track sid in mute request: {}", sid);
    return;
  }
  auto publication = local_get_publication(room.local_participant(), sid);
  if (!publication) {
    room_logger().warn("Track not found in mute request: {}", sid);
    return;
  }
  if (muted)
    local_publication_mute(*publication);
  else
    local_publication_unmute(*publication);
}

namespace {

// The local video track a publication holds, if it holds one.
std::optional<LocalVideoTrack> local_video_of(const LocalTrackPublication& publication) {
  auto track = local_publication_track(publication);
  if (!track) return std::nullopt;
  if (const auto* video = std::get_if<LocalVideoTrack>(&*track)) return *video;
  return std::nullopt;
}

// Builds text for the log lines only, one name with =on or =off per entry, joined by commas; an
// empty list gives empty text.
std::string describe_qualities(const google::protobuf::RepeatedPtrField<rarizur::SubscribedQuality>& qualities) {
  std::string text;
  for (const auto& q : qualities) {
    if (!text.empty()) text += ", ";
    text += to_string(static_cast<VideoQuality>(q.quality()));
    text += q.enabled() ? "=on" : "=off";
  }
  return text;
}

}  // namespace

// Applies the server's wish for which qualities of a local video track to send. The qualities come
// from the entry for the track's own codec, or from the older flat list when no codecs are given.
// They are merged into the track's remembered layers and then applied. Without the dynacast option
// nothing happens.
void handle_subscribed_quality_update(const Room& room, const rarizur::SubscribedQualityUpdate& update) {
  if (!room->options.dynacast) return;
  const std::string& sid = update.track_sid();
  if (!TrackSid::parse(sid)) {
    room_logger().warn("dynacast: invalid track sid in subscribed quality update: {}", sid);
    return;
  }
  auto publication = local_get_publication(room.local_participant(), sid);
  if (!publication) {
    room_logger().warn("dynacast: local track publication not found for sid {}", sid);
    return;
  }
  auto video = local_video_of(*publication);
  if (!video) {
    room_logger().debug("dynacast: track {} is not a local video track, ignoring quality update", sid);
    return;
  }
  // Points into update, which outlives this call, so the qualities are not copied until the list
  // is built below.
  const google::protobuf::RepeatedPtrField<rarizur::SubscribedQuality>* chosen = &update.subscribed_qualities();
  if (!update.subscribed_codecs().empty()) {
    const std::string name(to_string(publication->publish_options().video_codec));
    std::string codecs;
    for (const auto& c : update.subscribed_codecs()) {
      if (!codecs.empty()) codecs += ", ";
      codecs += c.codec() + ": [" + describe_qualities(c.qualities()) + "]";
    }
    room_logger().info("dynacast: SFU quality update for {}: subscribed_codecs=[{}], looking for codec '{}'", sid,
                       codecs, name);
    auto it = std::ranges::find_if(update.subscribed_codecs(), [&](const rarizur::SubscribedCodec& c) {
      std::string lower = c.codec();
      // Taking the character as unsigned char matters: tolower is undefined for negative values
      // other than EOF. Only the server's name is lowered, so "VP8" matches a local name of "vp8".
      std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return lower == name;
    });
    if (it == update.subscribed_codecs().end()) {
      room_logger().warn("dynacast: codec '{}' not found in subscribed_codecs, falling back to first", name);
      // The first entry exists, because this branch runs only when the codec list is not empty.
      it = update.subscribed_codecs().begin();
    }
    chosen = &it->qualities();
  } else {
    room_logger().info("dynacast: SFU quality update for {} (legacy): [{}]", sid,
                       describe_qualities(update.subscribed_qualities()));
  }
  detail::LayerList list;
  for (const auto& q : *chosen) list.emplace_back(static_cast<VideoQuality>(q.quality()), q.enabled());
  {
    auto& part = *video->local();
    std::lock_guard l(part.last_layers_lock);
    // Merges instead of replacing: with A on and B on stored, an update holding only B off leaves
    // A on and B off. If a quality appears twice in one update, the later entry wins.
    auto& stored = part.last_layers ? *part.last_layers : part.last_layers.emplace();
    for (const auto& [quality, enabled] : list) {
      auto entry = std::ranges::find(stored, quality, &std::pair<VideoQuality, bool>::first);
      if (entry != stored.end())
        entry->second = enabled;
      else
        stored.emplace_back(quality, enabled);
    }
  }
  // Runs after last_layers_lock is released and receives only this update's entries, not the
  // merged list. If it fails, the merged list stays stored and the error is logged.
  if (auto set = set_publishing_layers(*video, list); !set)
    room_logger().error("dynacast: failed to set publishing layers for {}: {}", sid, to_string(set.error()));
}

void handle_refresh_publishing_layers(const Room& room) {
  if (!room->options.dynacast) return;
  for (const auto& [sid, publication] : local_track_publications(room.local_participant())) {
    auto video = local_video_of(publication);
    if (!video) continue;
    // A failure on one track is logged and the loop goes on to the others.
    if (auto r = refresh_publishing_layers(*video); !r)
      room_logger().warn("dynacast: failed to refresh publishing layers: {}", to_string(r.error()));
  }
}

void handle_low_threshold_changed(const Room& room, rtc_engine::DataPacketKind kind, std::uint64_t threshold) {
  // Held through the dispatch, so threshold events go out in the order the record changed.
  std::unique_lock l(room->record_lock);
  if (kind == rtc_engine::DataPacketKind::Lossy)
    room->record.lossy_threshold = threshold;
  else
    room->record.reliable_threshold = threshold;
  // The cast carries the number over, so the engine's and the room's kind enums must keep matching
  // values.
  dispatch(room, event::DataChannelLowThresholdChanged{static_cast<DataPacketKind>(kind), threshold});
}

}  // namespace vokari::room::detail
