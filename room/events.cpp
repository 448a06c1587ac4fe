/*
 * Renders room events as log text and delivers them to listeners. debug_string joins the name
 * found by variant index with the fields that Describe collects, and Describe hands each value to
 * a text overload, which nests for vectors, optionals and pairs. Independently of that,
 * RoomListeners passes each event to queues and then to sinks, all under one mutex, so a sink runs
 * while the lock is held and must not call back into the same object. A queue can later be swapped
 * for a sink without losing or reordering events.
 */
#include "room/events.h"

#include <array>

#include "utils/log.h"

namespace vokari::room {

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when one is added. A value outside the enum also reaches the last return and reads
// "Disconnected".
std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Disconnected: break;
  }
  return "Disconnected";
}

namespace {

// Position is the key: entry i names alternative i of RoomEvent, so index 0 is
// "ParticipantConnected" and index 41 is "TokenRefreshed".
constexpr std::array<std::string_view, 44> kNames{"ParticipantConnected",
                                                  "ParticipantActive",
                                                  "ParticipantDisconnected",
                                                  "LocalTrackPublished",
                                                  "LocalTrackUnpublished",
                                                  "LocalTrackRepublished",
                                                  "LocalTrackSubscribed",
                                                  "TrackSubscribed",
                                                  "TrackUnsubscribed",
                                                  "TrackSubscriptionFailed",
                                                  "TrackPublished",
                                                  "TrackUnpublished",
                                                  "TrackMuted",
                                                  "TrackUnmuted",
                                                  "RoomMetadataChanged",
                                                  "ParticipantMetadataChanged",
                                                  "ParticipantNameChanged",
                                                  "ParticipantAttributesChanged",
                                                  "ParticipantEncryptionStatusChanged",
                                                  "ParticipantPermissionChanged",
                                                  "ActiveSpeakersChanged",
                                                  "ConnectionQualityChanged",
                                                  "DataReceived",
                                                  "TranscriptionReceived",
                                                  "SipDTMFReceived",
                                                  "ChatMessageReceived",
                                                  "ByteStreamOpened",
                                                  "TextStreamOpened",
                                                  "StreamHeaderReceived",
                                                  "StreamChunkReceived",
                                                  "StreamTrailerReceived",
                                                  "EncryptionStateChanged",
                                                  "ConnectionStateChanged",
                                                  "Connected",
                                                  "Disconnected",
                                                  "Reconnecting",
                                                  "Reconnected",
                                                  "DataChannelLowThresholdChanged",
                                                  "RoomUpdated",
                                                  "RoomMoved",
                                                  "ParticipantsUpdated",
                                                  "TokenRefreshed",
                                                  "DataTrackHandleEvent",
                                                  "DataTrackTextEvent"};
// Catches a missing or extra name only. Two names in swapped order still compile and would
// mislabel both events, so insert a new name at the same position as its type in the variant.
static_assert(std::variant_size_v<RoomEvent> == kNames.size());

// The debug forms of the values events carry.
std::string text(const std::string& s) { return media::quoted(s); }
// Without this overload a bool would match the arithmetic template below and print 1 or 0. Do not
// pass a string literal to text: a pointer converts to bool ahead of std::string, so text("abc")
// would give "true".
std::string text(bool b) { return b ? "true" : "false"; }
template <class N>
requires std::is_arithmetic_v<N> std::string text(N n) { return std::to_string(n); }
std::string text(const ParticipantHandle& p) {
  return "{ sid: " + text(p.sid()) + ", identity: " + text(p.identity()) + " }";
}
// The cast selects the ParticipantHandle overload. Calling text(p) directly would pick this same
// function again and recurse without end; the other overloads that cast to a handle type rely on
// the same step.
std::string text(const LocalParticipant& p) {
  return "LocalParticipant " + text(static_cast<const ParticipantHandle&>(p));
}
std::string text(const RemoteParticipant& p) {
  return "RemoteParticipant " + text(static_cast<const ParticipantHandle&>(p));
}
std::string text(const Participant& p) {
  return std::visit([](const auto& x) { return text(x); }, p.value());
}
std::string text(const PublicationHandle& p) {
  return "{ sid: " + text(p.sid()) + ", name: " + text(p.name()) + ", muted: " + text(p.muted()) + " }";
}
std::string text(const LocalTrackPublication& p) {
  return "LocalTrackPublication " + text(static_cast<const PublicationHandle&>(p));
}
std::string text(const RemoteTrackPublication& p) {
  return "RemoteTrackPublication " + text(static_cast<const PublicationHandle&>(p));
}
std::string text(const TrackPublication& p) {
  return std::visit([](const auto& x) { return text(x); }, p.value());
}
std::string track_text(std::string_view kind, const TrackHandle& t) {
  return std::string(kind) + " { sid: " + text(t.sid()) + ", name: " + text(t.name()) + " }";
}
// The kind is read from the variant position: index 0 is named audio and anything else video.
// Reordering the alternatives would swap the names without a compile error, here and in the
// RemoteTrack overload.
std::string text(const LocalTrack& t) {
  return track_text(t.index() == 0 ? "LocalAudioTrack" : "LocalVideoTrack", handle_of(t));
}
std::string text(const RemoteTrack& t) {
  return track_text(t.index() == 0 ? "RemoteAudioTrack" : "RemoteVideoTrack", handle_of(t));
}
std::string text(ConnectionState s) { return std::string(to_string(s)); }
std::string text(DataPacketKind k) { return std::string(to_string(k)); }
// The mask keeps the index inside the four names, whatever the value: 2 gives "Poor", while 5
// would wrap to 1 and give "Good" instead of reading past the array.
std::string text(ConnectionQuality q) {
  static constexpr std::array<std::string_view, 4> names{"Excellent", "Good", "Poor", "Lost"};
  return std::string(names[static_cast<std::size_t>(q) & 3]);
}
std::string text(FrameCryptionState s) { return std::string(media::to_string(s)); }
std::string text(rarizur::DisconnectReason r) { return rarizur::DisconnectReason_Name(r); }
std::string text(const ChatMessage& m) { return debug_string(m); }
// Prints four of the record's fields. Unlike the generic optional form, a present sid appears
// without a "Some(...)" wrapper.
std::string text(const RoomRecord& r) {
  return "RoomRecord { name: " + text(r.name) + ", sid: " + (r.sid ? text(*r.sid) : "None") +
         ", metadata: " + text(r.metadata) + ", state: " + text(r.state) + " }";
}
std::string text(const Attributes& a) {
  std::string s = "{";
  // The size is 1 only while the string holds just the opening brace, so the first entry gets no
  // comma and an empty map gives "{}".
  for (const auto& [k, v] : a) s += (s.size() > 1 ? ", " : "") + text(k) + ": " + text(v);
  return s + "}";
}
// Being a non-template, this overload wins over the generic optional one, which could not be used
// because there is no text overload for a bare ParticipantPermission.
std::string text(const std::optional<rarizur::ParticipantPermission>& p) {
  if (!p) return "None";
  return "Some(ParticipantPermission { can_subscribe: " + text(p->can_subscribe()) +
         ", can_publish: " + text(p->can_publish()) + ", can_publish_data: " + text(p->can_publish_data()) + " })";
}
// Only the id is printed, which keeps the rest of a segment out of the log line.
std::string text(const TranscriptionSegment& s) { return "TranscriptionSegment { id: " + text(s.id) + " }"; }
// Declared ahead of its body so that the optional template can hold vectors. The order matters:
// calls in a template body see the overloads declared before it, and argument-dependent lookup
// does not reach into an unnamed namespace. Declare the overload for a new element type above
// these bodies.
template <class T>
std::string text(const std::vector<T>& v);
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? "Some(" + text(*v) + ")" : "None";
}
// Needed before the vector body, which calls it for the elements of Connected, while the pair body
// in turn calls the vector template.
std::string text(const std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>& p);
template <class T>
std::string text(const std::vector<T>& v) {
  std::string s = "[";
  for (const auto& x : v) s += (s.size() > 1 ? ", " : "") + text(x);
  return s + "]";
}
std::string text(const std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>& p) {
  return "(" + text(p.first) + ", " + text(p.second) + ")";
}

// Builds the " { name: value, ... }" part through chained calls. The first call sees an empty
// string and writes the opening brace, later ones write a comma. The leading space lets
// debug_string append the result straight to the event name.
struct Fields {
  std::string out;
  Fields& operator()(std::string_view name, const std::string& value) {
    out += out.empty() ? " { " : ", ";
    out += name;
    out += ": ";
    out += value;
    return *this;
  }
  // With no field added the result is empty, not a pair of braces. It is returned by value, so it
  // outlives the temporary Fields object the calls are chained on.
  std::string done() { return out.empty() ? std::string() : out + " }"; }
};

// The visitor for debug_string. Every alternative of RoomEvent needs an overload, or std::visit
// does not compile. Values arrive already formatted, so whatever must stay out of the logs has to
// be left out or replaced here or in text.
struct Describe {
  std::string operator()(const event::ParticipantConnected& e) {
    return Fields()("participant", text(e.participant)).done();
  }
  std::string operator()(const event::ParticipantActive& e) {
    return Fields()("participant", text(e.participant)).done();
  }
  std::string operator()(const event::ParticipantDisconnected& e) {
    return Fields()("participant", text(e.participant)).done();
  }
  std::string operator()(const event::LocalTrackPublished& e) {
    return Fields()("publication", text(e.publication))("track", text(e.track))("participant", text(e.participant))
        .done();
  }
  std::string operator()(const event::LocalTrackUnpublished& e) {
    return Fields()("publication", text(e.publication))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::LocalTrackRepublished& e) {
    return Fields()("previous_sid", text(e.previous_sid))("publication", text(e.publication))(
               "participant", text(e.participant))("track", text(e.track))
        .done();
  }
  std::string operator()(const event::LocalTrackSubscribed& e) { return Fields()("track", text(e.track)).done(); }
  std::string operator()(const event::TrackSubscribed& e) {
    return Fields()("track", text(e.track))("publication", text(e.publication))("participant", text(e.participant))
        .done();
  }
  std::string operator()(const event::TrackUnsubscribed& e) {
    return Fields()("track", text(e.track))("publication", text(e.publication))("participant", text(e.participant))
        .done();
  }
  std::string operator()(const event::TrackSubscriptionFailed& e) {
    return Fields()("participant", text(e.participant))("track_sid", text(e.track_sid))("error", text(e.error)).done();
  }
  std::string operator()(const event::TrackPublished& e) {
    return Fields()("publication", text(e.publication))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::TrackUnpublished& e) {
    return Fields()("publication", text(e.publication))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::TrackMuted& e) {
    return Fields()("participant", text(e.participant))("publication", text(e.publication)).done();
  }
  std::string operator()(const event::TrackUnmuted& e) {
    return Fields()("participant", text(e.participant))("publication", text(e.publication)).done();
  }
  std::string operator()(const event::RoomMetadataChanged& e) {
    return Fields()("old_metadata", text(e.old_metadata))("metadata", text(e.metadata)).done();
  }
  std::string operator()(const event::ParticipantMetadataChanged& e) {
    return Fields()("participant", text(e.participant))("old_metadata", text(e.old_metadata))("metadata",
                                                                                              text(e.metadata))
        .done();
  }
  std::string operator()(const event::ParticipantNameChanged& e) {
    return Fields()("participant", text(e.participant))("old_name", text(e.old_name))("name", text(e.name)).done();
  }
  std::string operator()(const event::ParticipantAttributesChanged& e) {
    return Fields()("participant", text(e.participant))("changed_attributes", text(e.changed_attributes)).done();
  }
  std::string operator()(const event::ParticipantEncryptionStatusChanged& e) {
    return Fields()("participant", text(e.participant))("is_encrypted", text(e.is_encrypted)).done();
  }
  std::string operator()(const event::ParticipantPermissionChanged& e) {
    return Fields()("participant", text(e.participant))("permission", text(e.permission)).done();
  }
  std::string operator()(const event::ActiveSpeakersChanged& e) {
    return Fields()("speakers", text(e.speakers)).done();
  }
  std::string operator()(const event::ConnectionQualityChanged& e) {
    return Fields()("quality", text(e.quality))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::DataReceived& e) {
    // The payload is a shared pointer and may be null; that prints "<0 bytes>", the same as an
    // empty payload.
    const std::size_t size = e.payload ? e.payload->size() : 0;
    return Fields()("payload", "<" + std::to_string(size) + " bytes>")("topic", text(e.topic))("kind", text(e.kind))(
               "participant", text(e.participant))
        .done();
  }
  std::string operator()(const event::TranscriptionReceived& e) {
    return Fields()("participant", text(e.participant))("publication", text(e.publication))("segments",
                                                                                            text(e.segments))
        .done();
  }
  std::string operator()(const event::SipDTMFReceived& e) {
    return Fields()("code", text(e.code))("digit", text(e.digit))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::ChatMessageReceived& e) {
    return Fields()("message", text(e.message))("participant", text(e.participant)).done();
  }
  std::string operator()(const event::ByteStreamOpened& e) {
    return Fields()("topic", text(e.topic))("participant_identity", text(e.participant_identity)).done();
  }
  std::string operator()(const event::TextStreamOpened& e) {
    return Fields()("topic", text(e.topic))("participant_identity", text(e.participant_identity)).done();
  }
  std::string operator()(const event::StreamHeaderReceived& e) {
    return Fields()("stream_id", text(e.header.stream_id()))("topic", text(e.header.topic()))(
               "participant_identity", text(e.participant_identity))
        .done();
  }
  // The id, index and content come from the record, but topic and sender come from the StreamPart
  // around it. Five bytes of content print as "<5 bytes>", and the topic prints as "Some(...)" or
  // "None".
  std::string operator()(const event::StreamChunkReceived& e) {
    return Fields()("stream_id", text(e.chunk.record.stream_id()))("chunk_index", text(e.chunk.record.chunk_index()))(
               "content", "<" + std::to_string(e.chunk.record.content().size()) + " bytes>")(
               "topic", text(e.chunk.topic))("participant_identity", text(e.chunk.participant_identity))
        .done();
  }
  std::string operator()(const event::StreamTrailerReceived& e) {
    return Fields()("stream_id", text(e.trailer.record.stream_id()))("reason", text(e.trailer.record.reason()))(
               "topic", text(e.trailer.topic))("participant_identity", text(e.trailer.participant_identity))
        .done();
  }
  std::string operator()(const event::EncryptionStateChanged& e) {
    return Fields()("participant", text(e.participant))("state", text(e.state)).done();
  }
  std::string operator()(const event::ConnectionStateChanged& e) { return Fields()("state", text(e.state)).done(); }
  // The deepest nesting: a vector of pairs that each hold a vector. One participant without tracks
  // reads "[(RemoteParticipant { ... }, [])]".
  std::string operator()(const event::Connected& e) {
    return Fields()("participants_with_tracks", text(e.participants_with_tracks)).done();
  }
  std::string operator()(const event::Disconnected& e) { return Fields()("reason", text(e.reason)).done(); }
  std::string operator()(const event::Reconnecting&) { return {}; }
  std::string operator()(const event::Reconnected&) { return {}; }
  std::string operator()(const event::DataChannelLowThresholdChanged& e) {
    return Fields()("kind", text(e.kind))("threshold", text(e.threshold)).done();
  }
  std::string operator()(const event::RoomUpdated& e) { return Fields()("room", text(e.room)).done(); }
  std::string operator()(const event::RoomMoved& e) { return Fields()("room", text(e.room)).done(); }
  std::string operator()(const event::ParticipantsUpdated& e) {
    return Fields()("participants", text(e.participants)).done();
  }
  // The event parameter is unnamed on purpose of output: only the placeholder is written, never
  // the token itself.
  std::string operator()(const event::TokenRefreshed&) { return Fields()("token", std::string(log::kRedacted)).done(); }
  // The handle holds only opaque pointers, so the event name stands alone.
  std::string operator()(const event::DataTrackHandleEvent&) { return {}; }
  std::string operator()(const event::DataTrackTextEvent& e) { return Fields()("text", text(e.text)).done(); }
};

}  // namespace

// The event must hold a value, since a valueless variant reports variant_npos as its index. The
// returned view points at a string literal and stays valid after the event is gone.
std::string_view event_name(const RoomEvent& event) { return kNames[event.index()]; }

// A ConnectionStateChanged event with state Connected gives "ConnectionStateChanged { state:
// Connected }"; Reconnecting has no fields and gives just "Reconnecting".
std::string debug_string(const RoomEvent& event) {
  return std::string(event_name(event)) + std::visit(Describe{}, event);
}

// The new queue receives only events dispatched after its sender is in the list; earlier ones are
// not replayed.
RoomEventReceiver RoomListeners::add_listener() {
  auto [tx, rx] = rt::make_queue<RoomEvent>();
  std::lock_guard l(mutex_);
  senders_.push_back(std::move(tx));
  // The explicit move is needed because a structured binding is not moved implicitly by a return
  // statement.
  return std::move(rx);
}

// Drains the queue into the sink and registers the sink within a single lock hold, so an event
// dispatched meanwhile waits and reaches the sink after the older ones. The sink already runs
// here, before it is in the list, and must not call any method that takes this mutex.
void RoomListeners::replace_listener(RoomEventReceiver listener, RoomEventSink sink) {
  std::lock_guard l(mutex_);
  // Under the lock nothing more is dispatched to the queue meanwhile.
  for (;;) {
    // Two levels of emptiness: an empty outer value means nothing is queued at the moment, so the
    // swap can go ahead; an empty inner value marks the end of the queue.
    auto next = listener.try_take();
    if (!next) break;
    if (!*next) return;  // cleared: nothing more comes
    // A sink that refuses an event is not kept, and what is still queued is dropped: with A and B
    // waiting and false returned for A, B is never delivered.
    if (!sink(**next)) return;
  }
  // Has to come before the erase below, which recognises the old sender by its receiver being
  // gone. Otherwise that sender would stay in the list beside the new sink.
  listener.reset();
  std::erase_if(senders_, [](const RoomEventSender& tx) { return !tx.receiver_alive(); });
  sinks_.push_back(std::move(sink));
}

// The predicates do the delivery: erase_if applies each one exactly once per element, so a
// listener gets the event once and is removed in the same pass if it reports false. Holding the
// lock throughout gives all listeners the same order when several threads dispatch.
void RoomListeners::dispatch(const RoomEvent& event) {
  std::lock_guard l(mutex_);
  std::erase_if(senders_, [&](const RoomEventSender& tx) { return !tx.send(event); });
  std::erase_if(sinks_, [&](const RoomEventSink& sink) { return !sink(event); });
}

void RoomListeners::clear() {
  // Declared before the lock guard so that it is destroyed after the mutex is released. Destroying
  // a sink runs the destructors of whatever it captured, and those could otherwise call back into
  // this object while the lock is held.
  std::vector<RoomEventSink> sinks;
  std::lock_guard l(mutex_);
  // Nothing marks the list as closed, so a listener added after this receives later events as
  // usual.
  senders_.clear();
  sinks.swap(sinks_);
}

// Counts a queue whose receiver is already gone until the next dispatch or completed
// replace_listener removes it.
std::size_t RoomListeners::size() const {
  std::lock_guard l(mutex_);
  return senders_.size() + sinks_.size();
}

// Copies the server's values into a fresh record. The connection state is not set from the
// message, so assigning the result over a live record also resets its state.
RoomRecord room_record_from(const rarizur::Room& room) {
  RoomRecord r;
  r.name = room.name();
  r.metadata = room.metadata();
  // The parse serves only as a check; the original string is stored. A sid that fails it leaves
  // the field empty, which the log text shows as "None".
  if (RoomSid::parse(room.sid())) r.sid = room.sid();
  // 2'097'152 is 2 * 1024 * 1024. Both thresholds are fixed here and do not come from the server's
  // message.
  r.lossy_threshold = 2'097'152;
  r.reliable_threshold = 2'097'152;
  r.creation_time_ms = room.creation_time_ms();
  r.empty_timeout = room.empty_timeout();
  r.departure_timeout = room.departure_timeout();
  r.max_participants = room.max_participants();
  r.num_publishers = room.num_publishers();
  r.num_participants = room.num_participants();
  r.active_recording = room.active_recording();
  return r;
}

}  // namespace vokari::room
