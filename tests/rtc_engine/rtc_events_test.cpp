// Debug and display texts of the engine's events and errors, the close causes and the
// forwarding of session events to the engine.
#include "rtc_engine/rtc_events.h"

#include <gtest/gtest.h>

namespace vokari::rtc_engine {
namespace {

// Builds events and errors by hand and compares their exact texts from debug_string, brief_string
// and to_string, or searches those texts where only part of them is fixed. The close tests turn a
// leave request, a failed transport or a closed signal connection into an event::Close, then
// follow one through emit_session_close into a queue and an atomic flag. No server or peer
// connection is involved: the oneshot and queue ends are made locally, and whether a receiving end
// still exists affects the expected results. Since whole strings are compared, renaming or
// reordering a printed field breaks these tests.
constexpr std::string_view kMinimalSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

TEST(EngineEventText, VariantsPrintTheirNameAndFieldsInOrder) {
  // ack_rx is not read, but it keeps the receiving end alive until the loop prints the Resuming
  // event, whose text expects receiver_alive: true.
  auto [ack, ack_rx] = rt::make_oneshot<std::monostate>();
  pb::RpcError rpc_error;
  rpc_error.set_code(1501);
  rpc_error.set_message("boom");

  struct Case {
    EngineEvent event;
    std::string text;
  };
  // Filled with push_back so that each temporary Case is moved in; a braced initializer list would
  // copy the events, including the one that holds the ack sender.
  std::vector<Case> cases;
  cases.push_back({event::RefreshPublishingLayers{}, "RefreshPublishingLayers"});
  cases.push_back({event::Resuming{std::move(ack)}, "Resuming(AckSender { receiver_alive: true })"});
  cases.push_back({event::Disconnected{DisconnectReason::RoomDeleted}, "Disconnected { reason: RoomDeleted }"});
  // The three payload bytes print as a count, not as contents. An optional field prints as
  // Some(...) or None, so the topic "c" appears wrapped although it is given as a plain literal.
  cases.push_back({event::Data{ParticipantSid{"PA_1"}, std::nullopt, Bytes{1, 2, 3}, "c", DataPacketKind::Reliable,
                               EncryptionType::Gcm},
                   "Data { participant_sid: Some(ParticipantSid(\"PA_1\")), participant_identity: None, "
                   "payload: [3 bytes], topic: Some(\"c\"), kind: Reliable, encryption_type: Gcm }"});
  // Quotes inside a string are escaped while the UTF-8 ú passes through as it is. A generated
  // value of false prints as Some(false), which keeps it apart from an unset one.
  cases.push_back(
      {event::ChatMessage{ParticipantIdentity{"ana"}, ChatMessage{"m1", "hola \"tú\"", 7, 9, std::nullopt, false}},
       "ChatMessage { participant_identity: ParticipantIdentity(\"ana\"), message: ChatMessage { id: "
       "\"m1\", message: \"hola \\\"tú\\\"\", timestamp: 7, edit_timestamp: Some(9), deleted: None, "
       "generated: Some(false) } }"});
  cases.push_back({event::RpcRequest{std::nullopt, "r1", "ping", "{}", std::chrono::milliseconds(15000), 1},
                   "RpcRequest { caller_identity: None, request_id: \"r1\", method: \"ping\", payload: \"{}\", "
                   "response_timeout: 15000ms, version: 1 }"});
  // The error is a protobuf message and prints in protobuf's own one-line form, so there is no
  // comma between code and message.
  cases.push_back({event::RpcResponse{"r1", std::nullopt, rpc_error},
                   "RpcResponse { request_id: \"r1\", payload: None, error: Some(RpcError { code: 1501 message: "
                   "\"boom\" }) }"});
  // Given as b, a and expected as a, b: the identities print in sorted order, so the text does not
  // depend on how they were inserted.
  cases.push_back({event::ParticipantReconcile{{ParticipantIdentity{"b"}, ParticipantIdentity{"a"}}},
                   "ParticipantReconcile { seen_identities: [ParticipantIdentity(\"a\"), "
                   "ParticipantIdentity(\"b\")] }"});
  cases.push_back({event::DataChannelBufferedAmountLowThresholdChanged{DataPacketKind::Lossy, 2048},
                   "DataChannelBufferedAmountLowThresholdChanged { kind: Lossy, threshold: 2048 }"});

  for (const auto& c : cases) EXPECT_EQ(debug_string(c.event), c.text);
}

TEST(EngineEventText, SecretsAndPayloadsStayOut) {
  pb::JoinResponse join;
  auto* server = join.add_ice_servers();
  server->add_urls("turn:127.0.0.1:3478");
  server->set_username("turn-user-secret");
  server->set_credential("turn-credential-secret");
  auto [ack, ack_rx] = rt::make_oneshot<std::monostate>();

  const std::string restarted = debug_string(EngineEvent(event::SignalRestarted{join, std::move(ack)}));
  // The URL has to be present: without this check the two searches below would also pass on a text
  // that left the ICE server out altogether.
  EXPECT_NE(restarted.find("turn:127.0.0.1:3478"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("turn-user-secret"), std::string::npos) << restarted;
  EXPECT_EQ(restarted.find("turn-credential-secret"), std::string::npos) << restarted;

  // The URL stays readable and the token becomes a fixed marker; comparing the whole text shows
  // that no piece of the token is left.
  EXPECT_EQ(debug_string(SessionEvent(event::RefreshToken{"wss://sala", "eyJ-token-secret"})),
            "RefreshToken { url: \"wss://sala\", token: \"<oculto>\" }");

  auto offer = media::session_description_parse(kMinimalSdp, media::SdpType::Offer);
  ASSERT_TRUE(offer.has_value());
  // This event takes a clone because the debug text below needs the original, which is moved away
  // there. The brief text keeps the target and drops the description.
  EXPECT_EQ(brief_string(RtcEvent(rtc_event::Offer{offer->clone(), TransportTarget::Subscriber})),
            "Offer { target: Subscriber }");
  const std::string text = debug_string(RtcEvent(rtc_event::Offer{std::move(*offer), TransportTarget::Subscriber}));
  // kMinimalSdp begins with v=0, so finding it would mean the raw SDP was printed. The next two
  // checks fix only the start and end of the text and leave the description's own fields open.
  EXPECT_EQ(text.find("v=0"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Offer { offer: SessionDescription")) << text;
  EXPECT_TRUE(text.ends_with(", target: Subscriber }")) << text;

  // Parentheses make five bytes of value 0x41, where braces would make a list of two. The casts
  // from 0 here and from 1 below also pin the numeric values of Lossy and Subscriber.
  EXPECT_EQ(debug_string(RtcEvent(rtc_event::Data{Bytes(5, 0x41), true, static_cast<DataPacketKind>(0)})),
            "Data { data: [5 bytes], binary: true, kind: Lossy }");
  EXPECT_EQ(debug_string(RtcEvent(
                rtc_event::ConnectionChange{media::PeerConnectionState::Failed, static_cast<TransportTarget>(1)})),
            "ConnectionChange { state: Failed, target: Subscriber }");
  EXPECT_EQ(brief_string(RtcEvent(rtc_event::DataChannelBufferedAmountChange{9, DataPacketKind::Reliable})),
            "DataChannelBufferedAmountChange");
}

// forward_to_engine returns an optional EngineEvent. It is tried with an event that has fields,
// one that has none, and a Close, for which the optional is empty.
TEST(EngineEvents, EverySessionEventButCloseReachesTheEngineUnchanged) {
  auto forwarded = forward_to_engine(event::TrackMuted{"TR_1", true});
  ASSERT_TRUE(forwarded.has_value());
  ASSERT_TRUE(std::holds_alternative<event::TrackMuted>(*forwarded));
  EXPECT_EQ(std::get<event::TrackMuted>(*forwarded).sid, "TR_1");
  EXPECT_TRUE(std::get<event::TrackMuted>(*forwarded).muted);

  forwarded = forward_to_engine(event::RefreshPublishingLayers{});
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_TRUE(std::holds_alternative<event::RefreshPublishingLayers>(*forwarded));

  EXPECT_FALSE(forward_to_engine(close_for_failed_pc(TransportTarget::Publisher)).has_value());
}

TEST(CloseCauses, LeaveRequestsFailedConnectionsAndLostSignalling) {
  struct Case {
    // Kept as plain integers so that a row can hold protocol numbers which have no matching name
    // on the client's side.
    int reason, action;
    std::string text;
  };
  // A leave request gives retry_now true and RrUnknown in these rows, whatever its action; only
  // reason and action follow the message. For example {16, 1} becomes AgentError with Resume.
  const Case leaves[] = {
      {5, 2,
       "Close { source: \"server request to leave\", reason: RoomDeleted, reconnect_reason: RrUnknown, "
       "action: Reconnect, retry_now: true }"},
      {16, 1,
       "Close { source: \"server request to leave\", reason: AgentError, reconnect_reason: RrUnknown, "
       "action: Resume, retry_now: true }"},
      // Values the client does not know: an unknown reason, and Disconnect.
      {17, 3,
       "Close { source: \"server request to leave\", reason: UnknownReason, reconnect_reason: RrUnknown, "
       "action: Disconnect, retry_now: true }"},
  };
  for (const auto& c : leaves) {
    pb::LeaveRequest leave;
    leave.set_reason(static_cast<pb::DisconnectReason>(c.reason));
    leave.set_action(static_cast<pb::LeaveRequest::Action>(c.action));
    EXPECT_EQ(debug_string(SessionEvent(close_for_leave(leave))), c.text);
  }

  // A failed connection comes with no reason from the server, so reason is UnknownReason and the
  // transport shows in reconnect_reason instead. Unlike a leave request, it asks for Resume with
  // retry_now false.
  EXPECT_EQ(debug_string(SessionEvent(close_for_failed_pc(TransportTarget::Subscriber))),
            "Close { source: \"pc_state failed\", reason: UnknownReason, reconnect_reason: RrSubscriberFailed, "
            "action: Resume, retry_now: false }");
  EXPECT_EQ(close_for_failed_pc(TransportTarget::Publisher).reconnect_reason, ReconnectReason::RrPublisherFailed);
  const auto lost = close_for_signal_closed("eof");
  EXPECT_EQ(lost.source, "signal client closed: eof");
  EXPECT_EQ(lost.reconnect_reason, ReconnectReason::RrSignalDisconnected);
  EXPECT_EQ(lost.action, LeaveAction::Resume);
  EXPECT_FALSE(lost.retry_now);
}

TEST(CloseCauses, ADisconnectIsRememberedEvenWhenTheEngineIsGone) {
  std::atomic<bool> disconnect_requested{false};
  auto [tx, rx] = rt::make_queue<SessionEvent>();

  pb::LeaveRequest reconnect;
  reconnect.set_action(pb::LeaveRequest::RECONNECT);
  // A Reconnect action is queued without touching the flag, which is set only by a disconnect.
  emit_session_close(disconnect_requested, tx, close_for_leave(reconnect));
  EXPECT_FALSE(disconnect_requested.load());
  auto queued = rx.try_take();
  // Two layers are checked before the event is reached through **queued: try_take may return
  // nothing, and what it returns may itself be empty.
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ(std::get<event::Close>(**queued).action, LeaveAction::Reconnect);

  rx.reset();  // the engine's event task has ended
  // A default LeaveRequest has no action set and counts as a disconnect. The flag must be raised
  // although the queue has no receiver left, since the queued event can no longer tell anyone.
  emit_session_close(disconnect_requested, tx, close_for_leave(pb::LeaveRequest{}));
  EXPECT_TRUE(disconnect_requested.load());
}

TEST(EngineErrorText, DisplayAndDebugTexts) {
  SignalError refused;
  refused.kind = SignalError::Kind::Refused;
  refused.http_status = 401;
  SignalError timeout;
  timeout.kind = SignalError::Kind::Timeout;
  timeout.detail = "join";
  SignalError left;
  left.kind = SignalError::Kind::Leave;
  // The display text gives these two enums as numbers, 4 and 2, and omits detail; the debug text
  // names them and includes it.
  left.leave = SignalError::Leave{true, pb::PARTICIPANT_REMOVED, pb::LeaveRequest::RECONNECT};
  left.detail = "leave instead of join";

  struct Case {
    EngineError error;
    std::string display, debug;
  };
  // SignalError and RtcError convert to EngineError implicitly, while connection and internal are
  // named functions that take plain text. In the signal rows http_status and leave print only
  // where they were set, but detail prints in each.
  const Case cases[] = {
      {refused, "signal failure: refused by the server with HTTP status 401",
       "Signal(SignalError { kind: Refused, http_status: 401, detail: \"\" })"},
      {timeout, "signal failure: timed out: join", "Signal(SignalError { kind: Timeout, detail: \"join\" })"},
      // The leave request's fields print as the request they came in.
      {left, "signal failure: the server asked to leave (reason 4, action 2)",
       "Signal(SignalError { kind: Leave, leave: LeaveRequest { can_reconnect: true reason: PARTICIPANT_REMOVED "
       "action: RECONNECT }, detail: \"leave instead of join\" })"},
      // The library's error stays out of the display text.
      {media::RtcError{media::RtcErrorType::InvalidSdp, "bad m-line"}, "internal webrtc failure",
       "Rtc(RtcError { error_type: InvalidSdp, message: \"bad m-line\" })"},
      {EngineError::connection("could not establish publisher connection: timeout"),
       "connection error: could not establish publisher connection: timeout",
       "Connection(\"could not establish publisher connection: timeout\")"},
      {EngineError::internal("promise already used"), "internal error: promise already used",
       "Internal(\"promise already used\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  // signal() returns a pointer to the SignalError held inside, and a Refused error with status 401
  // counts as a refused token.
  EXPECT_TRUE(EngineError(refused).signal()->token_refused());
}

}  // namespace
}  // namespace vokari::rtc_engine
