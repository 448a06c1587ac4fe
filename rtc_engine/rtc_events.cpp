/*
 * Renders RTC, session and engine events and engine errors as log text, and builds the close
 * events that end a session. Each printed event goes through std::visit to a debug overload, which
 * collects its members in Fields; Fields in turn calls the text overload for each value's type.
 * Enumerations print through name tables indexed by their numeric value, so table order and
 * enumerator order must agree. Codes received from the server are range-checked before they become
 * enumerators. Close events carry the action to take next, and emit_session_close records a
 * requested disconnect before it queues the event.
 */
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/signal/signal_client.h"

#include "utils/log.h"
#include "utils/overload.h"

#include <array>
#include <type_traits>

namespace vokari::rtc_engine {

namespace {

// Looks the enumerator up by its number, so the table must list names in enumerator order starting
// at 0. A value past the end gives "?": with two names, 0 and 1 are found and 2 is not. A negative
// value turns into a huge index and also ends as "?".
template <class E, std::size_t N>
std::string_view name_of(E v, const std::array<std::string_view, N>& names) {
  const auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view("?");
}

// --- values in debug texts ---------------------------------------------------------------

std::string text(const std::string& s) { return media::quoted(s); }
// A name printed as it is (enumeration variants).
struct Raw {
  // Just a view: text() copies it at once, so the characters need to live no longer than that
  // call.
  std::string_view name;
};
std::string text(Raw r) { return std::string(r.name); }
// Bool is an integral type too; this plain overload wins over the template below, which would
// print 1 or 0.
std::string text(bool b) { return b ? "true" : "false"; }
// Enumerations are not integral for this constraint, so each needs its own overload, as the ones
// below show.
template <class T>
requires std::is_integral_v<T> std::string text(T v) { return std::to_string(v); }
std::string text(TransportTarget v) { return std::string(debug_string(v)); }
std::string text(DataPacketKind v) { return std::string(debug_string(v)); }
std::string text(EncryptionType v) { return std::string(debug_string(v)); }
std::string text(DisconnectReason v) { return std::string(debug_string(v)); }
std::string text(ReconnectReason v) { return std::string(debug_string(v)); }
std::string text(LeaveAction v) { return std::string(debug_string(v)); }
std::string text(media::PeerConnectionState v) { return std::string(media::debug_string(v)); }
// Payloads may be decrypted user content: their size only.
std::string text(const Bytes& b) { return "[" + std::to_string(b.size()) + " bytes]"; }
std::string text(std::chrono::milliseconds d) { return std::to_string(d.count()) + "ms"; }
std::string text(const google::protobuf::Message& m) { return describe(m); }
// The sender has no value to show, so the text tells whether the receiving end still exists, that
// is, whether an acknowledgement can still reach anyone.
std::string text(const AckSender& s) {
  return std::string("AckSender { receiver_alive: ") + (s.receiver_alive() ? "true" : "false") + " }";
}
// The last branch takes every tag that is not one of the first two, so a new tag would print as
// TrackSid until it gets a branch of its own.
template <class Tag>
std::string text(const NamedText<Tag>& v) {
  std::string_view name = std::is_same_v<Tag, ParticipantIdentityTag> ? "ParticipantIdentity"
                          : std::is_same_v<Tag, ParticipantSidTag>    ? "ParticipantSid"
                                                                      : "TrackSid";
  return std::string(name) + "(" + media::quoted(v.value) + ")";
}
// Catches the types that can describe themselves, such as ICE candidates and session descriptions,
// without an overload for each.
template <class T>
requires requires(const T& t) { t.debug_string(); }
std::string text(const T& v) { return v.debug_string(); }
// Declared ahead of the templates because the bodies need Fields, which comes later. The templates
// find just the overloads declared before them, as argument-dependent lookup does not reach into
// an unnamed namespace. A new text overload for a list element must therefore stand above
// list_text.
std::string text(const ChatMessage& m);
std::string text(const TranscriptionSegment& s);

// An absent value prints None and a present one is wrapped, so an optional holding 5 gives Some(5)
// and an empty string stays distinct from no string.
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? "Some(" + text(*v) + ")" : "None";
}
// The separator goes in front of each item but the first, so 1, 2, 3 gives [1, 2, 3] and an empty
// range gives [].
template <class Range>
std::string list_text(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text(item);
  }
  return out + "]";
}
template <class T>
std::string text(const std::vector<T>& v) {
  return list_text(v);
}
template <class T>
std::string text(const std::set<T>& v) {
  return list_text(v);
}
template <class T>
std::string text(const google::protobuf::RepeatedPtrField<T>& v) {
  return list_text(v);
}

// `Name { a: 1, b: 2 }`, or the name alone without fields.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  // The first call opens the brace and later calls put a comma instead, so members print in call
  // order. For a ConnectionChange, adding state and then target builds "ConnectionChange { state:
  // ..., target: ..."; done() adds the closing brace. Returning the object itself is what allows
  // the chaining.
  template <class T>
  Fields& add(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += text(value);
    return *this;
  }
  // Moves the text out, so call it once and last. With no member added no brace was opened, and
  // the bare name is returned.
  std::string done() { return first_ ? std::move(out_) : std::move(out_) + " }"; }

 private:
  std::string out_;
  // True until the first add(); it chooses between opening brace and comma, and tells done()
  // whether there is a brace to close.
  bool first_ = true;
};

std::string text(const ChatMessage& m) {
  return Fields("ChatMessage")
      .add("id", m.id)
      .add("message", m.message)
      .add("timestamp", m.timestamp)
      .add("edit_timestamp", m.edit_timestamp)
      .add("deleted", m.deleted)
      .add("generated", m.generated)
      .done();
}
std::string text(const TranscriptionSegment& s) {
  return Fields("TranscriptionSegment")
      .add("id", s.id)
      .add("text", s.text)
      .add("start_time", s.start_time)
      .add("end_time", s.end_time)
      .add("final", s.final)
      .add("language", s.language)
      .done();
}

// For events that wrap a single value with no member name, giving for example Resuming(AckSender {
// receiver_alive: true }).
template <class T>
std::string unnamed(std::string_view name, const T& value) {
  return std::string(name) + "(" + text(value) + ")";
}

// --- one debug text per event type -----------------------------------------------------

std::string debug(const rtc_event::IceCandidate& e) {
  return Fields("IceCandidate").add("ice_candidate", e.ice_candidate).add("target", e.target).done();
}
std::string debug(const rtc_event::ConnectionChange& e) {
  return Fields("ConnectionChange").add("state", e.state).add("target", e.target).done();
}
std::string debug(const rtc_event::DataChannel& e) {
  return Fields("DataChannel").add("data_channel", e.data_channel).add("target", e.target).done();
}
std::string debug(const rtc_event::Offer& e) {
  return Fields("Offer").add("offer", e.offer).add("target", e.target).done();
}
// An event without streams prints "streams: []", which is the case on_track drops, so the log
// shows why no MediaTrack followed.
std::string debug(const rtc_event::Track& e) {
  return Fields("Track")
      .add("streams", e.streams)
      .add("track", e.track)
      .add("transceiver", e.transceiver)
      .add("target", e.target)
      .done();
}
std::string debug(const rtc_event::Data& e) {
  return Fields("Data").add("data", e.data).add("binary", e.binary).add("kind", e.kind).done();
}
std::string debug(const rtc_event::DataChannelBufferedAmountChange& e) {
  return Fields("DataChannelBufferedAmountChange").add("sent", e.sent).add("kind", e.kind).done();
}

std::string debug(const event::ParticipantUpdate& e) {
  return Fields("ParticipantUpdate").add("updates", e.updates).done();
}
std::string debug(const event::ParticipantReconcile& e) {
  return Fields("ParticipantReconcile").add("seen_identities", e.seen_identities).done();
}
// Prints under the same name as rtc_event::Data. The sender and topic members tell this one, meant
// for the session's consumers, from the raw packet.
std::string debug(const event::Data& e) {
  return Fields("Data")
      .add("participant_sid", e.participant_sid)
      .add("participant_identity", e.participant_identity)
      .add("payload", e.payload)
      .add("topic", e.topic)
      .add("kind", e.kind)
      .add("encryption_type", e.encryption_type)
      .done();
}
std::string debug(const event::ChatMessage& e) {
  return Fields("ChatMessage").add("participant_identity", e.participant_identity).add("message", e.message).done();
}
std::string debug(const event::Transcription& e) {
  return Fields("Transcription")
      .add("participant_identity", e.participant_identity)
      .add("track_sid", e.track_sid)
      .add("segments", e.segments)
      .done();
}
std::string debug(const event::SipDTMF& e) {
  return Fields("SipDTMF")
      .add("participant_identity", e.participant_identity)
      .add("code", e.code)
      .add("digit", e.digit)
      .done();
}
std::string debug(const event::RpcRequest& e) {
  return Fields("RpcRequest")
      .add("caller_identity", e.caller_identity)
      .add("request_id", e.request_id)
      .add("method", e.method)
      .add("payload", e.payload)
      .add("response_timeout", e.response_timeout)
      .add("version", e.version)
      .done();
}
std::string debug(const event::RpcResponse& e) {
  return Fields("RpcResponse").add("request_id", e.request_id).add("payload", e.payload).add("error", e.error).done();
}
std::string debug(const event::RpcAck& e) { return Fields("RpcAck").add("request_id", e.request_id).done(); }
std::string debug(const event::MediaTrack& e) {
  return Fields("MediaTrack").add("track", e.track).add("stream", e.stream).add("transceiver", e.transceiver).done();
}
std::string debug(const event::SpeakersChanged& e) {
  return Fields("SpeakersChanged").add("speakers", e.speakers).done();
}
std::string debug(const event::ConnectionQuality& e) {
  return Fields("ConnectionQuality").add("updates", e.updates).done();
}
std::string debug(const event::RoomUpdate& e) { return Fields("RoomUpdate").add("room", e.room).done(); }
std::string debug(const event::RoomMoved& e) { return Fields("RoomMoved").add("moved", e.moved).done(); }
std::string debug(const event::LocalTrackSubscribed& e) {
  return Fields("LocalTrackSubscribed").add("track_sid", e.track_sid).done();
}
std::string debug(const event::Close& e) {
  return Fields("Close")
      .add("source", e.source)
      .add("reason", e.reason)
      .add("reconnect_reason", e.reconnect_reason)
      .add("action", e.action)
      .add("retry_now", e.retry_now)
      .done();
}
std::string debug(const event::DataStreamHeader& e) {
  return Fields("DataStreamHeader")
      .add("header", e.header)
      .add("participant_identity", e.participant_identity)
      .add("encryption_type", e.encryption_type)
      .done();
}
std::string debug(const event::DataStreamChunk& e) {
  return Fields("DataStreamChunk")
      .add("chunk", e.chunk)
      .add("participant_identity", e.participant_identity)
      .add("encryption_type", e.encryption_type)
      .done();
}
std::string debug(const event::UnreadableData& e) {
  return Fields("UnreadableData").add("participant_identity", e.participant_identity).add("reason", e.reason).done();
}
std::string debug(const event::DataStreamTrailer& e) {
  return Fields("DataStreamTrailer")
      .add("trailer", e.trailer)
      .add("participant_identity", e.participant_identity)
      .add("encryption_type", e.encryption_type)
      .done();
}
std::string debug(const event::DataChannelBufferedAmountLowThresholdChanged& e) {
  return Fields("DataChannelBufferedAmountLowThresholdChanged")
      .add("kind", e.kind)
      .add("threshold", e.threshold)
      .done();
}
std::string debug(const event::RefreshToken& e) {
  // The token is a secret.
  return Fields("RefreshToken").add("url", e.url).add("token", std::string(log::kRedacted)).done();
}
std::string debug(const event::TrackMuted& e) {
  return Fields("TrackMuted").add("sid", e.sid).add("muted", e.muted).done();
}
std::string debug(const event::SubscribedQualityUpdate& e) {
  return Fields("SubscribedQualityUpdate").add("update", e.update).done();
}
// There are no members to print, so the name is the whole text, as Fields would give without any
// add().
std::string debug(const event::RefreshPublishingLayers&) { return "RefreshPublishingLayers"; }
// This and the next three carry nothing but the acknowledgement sender, so their text shows
// whether its receiver is still there.
std::string debug(const event::Resuming& e) { return unnamed("Resuming", e.tx); }
std::string debug(const event::Resumed& e) { return unnamed("Resumed", e.tx); }
std::string debug(const event::Restarting& e) { return unnamed("Restarting", e.tx); }
std::string debug(const event::Restarted& e) { return unnamed("Restarted", e.tx); }
// try_resume sends this one and awaits the acknowledgement before it goes on to the ICE restart,
// so the state of tx matters when a resume seems to hang.
std::string debug(const event::SignalResumed& e) {
  return Fields("SignalResumed").add("reconnect_response", e.reconnect_response).add("tx", e.tx).done();
}
std::string debug(const event::SignalRestarted& e) {
  return Fields("SignalRestarted").add("join_response", e.join_response).add("tx", e.tx).done();
}
std::string debug(const event::Disconnected& e) { return Fields("Disconnected").add("reason", e.reason).done(); }

}  // namespace

// --- small enumerations ----------------------------------------------------------------

DisconnectReason disconnect_reason_from_code(int code) {
  // Accepts codes from 0 to the last enumerator, so AgentError must stay last and the values must
  // have no gaps. Going by the name table AgentError is 16: code 16 is kept, while 17 and -1
  // become UnknownReason. Extend this bound along with the enumeration.
  return code >= 0 && code <= static_cast<int>(DisconnectReason::AgentError) ? static_cast<DisconnectReason>(code)
                                                                             : DisconnectReason::UnknownReason;
}
LeaveAction leave_action_from_code(int code) {
  // Reconnect must stay the last enumerator, as it is the upper bound. An unknown code becomes
  // Disconnect, so an action this client does not understand ends the session instead of starting
  // retries: 2 is Reconnect, 3 is Disconnect.
  return code >= 0 && code <= static_cast<int>(LeaveAction::Reconnect) ? static_cast<LeaveAction>(code)
                                                                       : LeaveAction::Disconnect;
}
// Both conversions are plain casts without a check, so the enumerators must have the same numbers
// as their protobuf counterparts. Reordering them here would send the server a different reason
// with no error.
pb::DisconnectReason to_proto(DisconnectReason reason) { return static_cast<pb::DisconnectReason>(reason); }
pb::ReconnectReason to_proto(ReconnectReason reason) { return static_cast<pb::ReconnectReason>(reason); }

std::string_view debug_string(TransportTarget v) {
  static constexpr std::array<std::string_view, 2> names{"Publisher", "Subscriber"};
  return name_of(v, names);
}
std::string_view debug_string(DataPacketKind v) {
  static constexpr std::array<std::string_view, 2> names{"Lossy", "Reliable"};
  return name_of(v, names);
}
std::string_view debug_string(EncryptionType v) {
  static constexpr std::array<std::string_view, 3> names{"None", "Gcm", "Custom"};
  return name_of(v, names);
}
std::string_view debug_string(DisconnectReason v) {
  // The index is the reason's numeric value, so new names go at the end. Raising the count without
  // adding a name leaves an empty entry, which prints as nothing rather than "?".
  static constexpr std::array<std::string_view, 17> names{
      "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown",  "ParticipantRemoved",
      "RoomDeleted",   "StateMismatch",   "JoinFailure",       "Migration",       "SignalClose",
      "RoomClosed",    "UserUnavailable", "UserRejected",      "SipTrunkFailure", "ConnectionTimeout",
      "MediaFailure",  "AgentError"};
  return name_of(v, names);
}
std::string_view debug_string(ReconnectReason v) {
  // RrPublisherFailed and RrSubscriberFailed come from close_for_failed_pc, and
  // RrSignalDisconnected from close_for_signal_closed. A close that follows a leave request has
  // RrUnknown.
  static constexpr std::array<std::string_view, 5> names{"RrUnknown", "RrSignalDisconnected", "RrPublisherFailed",
                                                         "RrSubscriberFailed", "RrSwitchCandidate"};
  return name_of(v, names);
}
std::string_view debug_string(LeaveAction v) {
  static constexpr std::array<std::string_view, 3> names{"Disconnect", "Resume", "Reconnect"};
  return name_of(v, names);
}

// --- events ----------------------------------------------------------------------------

std::optional<EngineEvent> forward_to_engine(SessionEvent event) {
  // Close stops here: the empty result tells the caller that there is nothing to forward and that
  // the close is its own to handle. The variant has to be visited as an rvalue, since the Close
  // lambda takes just rvalues and an lvalue would fall to the generic one. Every other alternative
  // is moved over, so EngineEvent must be constructible from it.
  return std::visit(Overload{[](event::Close&&) -> std::optional<EngineEvent> { return std::nullopt; },
                             [](auto&& e) -> std::optional<EngineEvent> { return EngineEvent(std::move(e)); }},
                    std::move(event));
}

// Full text with all listed members; brief_string is the short form for places where the contents
// would be too much.
std::string debug_string(const RtcEvent& event) {
  return std::visit([](const auto& e) { return debug(e); }, event);
}
std::string brief_string(const RtcEvent& event) {
  // Indexed by the variant's position, so the names must follow the order of RtcEvent's
  // alternatives. The array takes its size from the variant: a surplus name does not compile, but
  // a missing one leaves an empty string.
  static constexpr std::array<std::string_view, std::variant_size_v<RtcEvent>> names{
      "IceCandidate", "ConnectionChange", "DataChannel", "Offer", "Track", "Data", "DataChannelBufferedAmountChange"};
  std::string out(names[event.index()]);
  std::visit(
      [&](const auto& e) {
        // The test is made at compile time for each alternative, so events with a target member
        // show it and the rest print the name alone. A publisher's offer gives "Offer { target:
        // Publisher }".
        if constexpr (requires { e.target; }) {
          out += " { target: ";
          out += debug_string(e.target);
          out += " }";
        }
      },
      event);
  return out;
}
std::string debug_string(const SessionEvent& event) {
  return std::visit([](const auto& e) { return debug(e); }, event);
}
std::string debug_string(const EngineEvent& event) {
  return std::visit([](const auto& e) { return debug(e); }, event);
}

event::Close close_for_leave(const pb::LeaveRequest& leave) {
  // Both codes come from the server and pass the range checks above, so an unknown action closes
  // as Disconnect. No transport failed, hence RrUnknown. Unlike the two closes below, this one
  // sets the last member, retry_now.
  return event::Close{"server request to leave", disconnect_reason_from_code(static_cast<int>(leave.reason())),
                      ReconnectReason::RrUnknown, leave_action_from_code(static_cast<int>(leave.action())), true};
}

event::Close close_for_failed_pc(TransportTarget target) {
  // Any target other than Publisher is reported as a subscriber failure. The action is Resume, so
  // emit_session_close leaves disconnect_requested alone and the session can still be recovered.
  return event::Close{
      "pc_state failed", DisconnectReason::UnknownReason,
      target == TransportTarget::Publisher ? ReconnectReason::RrPublisherFailed : ReconnectReason::RrSubscriberFailed,
      LeaveAction::Resume, false};
}

event::Close close_for_signal_closed(std::string_view reason) {
  // The signal client's own words are appended to the source, so they reach the log through the
  // Close event. As with a failed peer connection, the first thing asked for is a resume.
  return event::Close{"signal client closed: " + std::string(reason), DisconnectReason::UnknownReason,
                      ReconnectReason::RrSignalDisconnected, LeaveAction::Resume, false};
}

void emit_session_close(std::atomic<bool>& disconnect_requested, const rt::QueueSender<SessionEvent>& events,
                        event::Close close) {
  // The flag is set before the event is queued, so whoever receives the close already finds it
  // set. It must also be read from close before the move below. Resume and Reconnect leave the
  // flag as it is, and nothing here clears it. If the queue is closed the event is lost, but the
  // flag stays.
  if (close.action == LeaveAction::Disconnect) disconnect_requested.store(true);
  (void)events.send(std::move(close));
}

// --- errors ----------------------------------------------------------------------------

std::string debug_string(const SignalError& error) {
  // Listed in the order of SignalError::Kind, which is the index; a kind beyond the table prints
  // as "?".
  static constexpr std::array<std::string_view, 6> kinds{"Connect", "Refused",  "Timeout",
                                                         "Leave",   "Protocol", "Closed"};
  Fields f("SignalError");
  // Raw keeps the kind free of quotes, so it reads as an enumerator and not as a string.
  f.add("kind", Raw{name_of(error.kind, kinds)});
  // An HTTP status is shown just for a refusal; for the other kinds the member is left out rather
  // than printed with a value that says nothing.
  if (error.kind == SignalError::Kind::Refused) f.add("http_status", error.http_status);
  if (error.leave) {
    // As the leave request it came in (its region settings are not kept).
    pb::LeaveRequest leave;
    // Rebuilding the protobuf message lets the leave print through describe(), in the same form as
    // messages taken from the wire.
    leave.set_can_reconnect(error.leave->can_reconnect);
    leave.set_reason(static_cast<pb::DisconnectReason>(error.leave->reason));
    leave.set_action(static_cast<pb::LeaveRequest::Action>(error.leave->action));
    f.add("leave", leave);
  }
  return f.add("detail", error.detail).done();
}

std::string EngineError::to_string() const {
  // The short text for callers. A media library error is reduced to a fixed phrase, so its details
  // have to be taken from debug_string().
  return std::visit(Overload{
                        [](const SignalError& e) { return "signal failure: " + e.text(); },
                        [](const media::RtcError&) { return std::string("internal webrtc failure"); },
                        [](const Connection& e) { return "connection error: " + e.message; },
                        [](const Internal& e) { return "internal error: " + e.message; },
                    },
                    value_);
}

std::string EngineError::debug_string() const {
  // The free functions are called with their namespace because, inside this member, the plain name
  // debug_string finds the member itself and hides them. Each alternative is wrapped in its own
  // name, such as Connection(...) or Internal(...), so the log shows which kind of error it was.
  return std::visit(Overload{
                        [](const SignalError& e) { return "Signal(" + rtc_engine::debug_string(e) + ")"; },
                        [](const media::RtcError& e) { return "Rtc(" + media::debug_string(e) + ")"; },
                        [](const Connection& e) { return "Connection(" + media::quoted(e.message) + ")"; },
                        [](const Internal& e) { return "Internal(" + media::quoted(e.message) + ")"; },
                    },
                    value_);
}

}  // namespace vokari::rtc_engine
