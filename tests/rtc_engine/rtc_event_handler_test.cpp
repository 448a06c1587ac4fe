// The media library's callbacks as RtcEvents and the session's handling of each, on a
// session built over the binding's loopback with the test as the server.
#include <gtest/gtest.h>

#include "rtc_engine/session_ops.h"
#include "tests/rtc_engine/session_fixture.h"
#include "tests/support/log_capture.h"

namespace vokari::rtc_engine {
namespace {

using testkit::SessionFixture;
using LogCapture = ::vokari::testkit::LogCapture;
using State = media::PeerConnectionState;
using namespace std::chrono_literals;

// Events are fed in through rtc() or arise on the loopback connection; the outcome is read from
// the session's counters, take_events(), requests() and the log.
class RtcEvents : public SessionFixture {
 protected:
  // Encodes a user packet from the identity ana. Its kind stays unset, so the Reliable kind a test
  // sees later comes from the channel the packet arrived on, not from its bytes.
  Bytes user_packet(const std::string& sid, const std::string& payload) {
    pb::DataPacket packet;
    packet.set_participant_sid(sid);
    packet.set_participant_identity("ana");
    packet.mutable_user()->set_payload(payload);
    std::string bytes = packet.SerializeAsString();
    return Bytes(bytes.begin(), bytes.end());
  }
};

TEST_F(RtcEvents, ConnectionChangesAreCountedAndWakeTheWaitsAndFailureAsksForAResume) {
  make_session(false, false);
  // One of the four states is Connected and three are not, which gives the counts of 1 and 3
  // below. Even Disconnected leaves no event for the engine; Failed, in the second loop, does.
  for (State s : {State::New, State::Connecting, State::Connected, State::Disconnected}) {
    // Taken before the event, so that the wake reaches this wait and try_take can read it straight
    // after the call.
    auto woken = session_->connection_changed.notified();
    ASSERT_TRUE(rtc(rtc_event::ConnectionChange{s, TransportTarget::Publisher}).has_value());
    EXPECT_TRUE(woken.try_take().has_value());
  }
  EXPECT_EQ(session_->publisher->connected_count.load(), 1u);
  EXPECT_EQ(session_->publisher->other_state_count.load(), 3u);
  EXPECT_EQ(session_->subscriber->other_state_count.load(), 0u);
  EXPECT_TRUE(take_events().empty());

  struct Case {
    TransportTarget target;
    ReconnectReason reason;
  };
  // Each side has its own reconnect reason; in both cases the close asks for a resume without an
  // immediate retry.
  for (const Case& c : {Case{TransportTarget::Subscriber, ReconnectReason::RrSubscriberFailed},
                        Case{TransportTarget::Publisher, ReconnectReason::RrPublisherFailed}}) {
    LogCapture log("rtc.session");
    ASSERT_TRUE(rtc(rtc_event::ConnectionChange{State::Failed, c.target}).has_value());
    auto closes = only<event::Close>(take_events());
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].source, "pc_state failed");
    EXPECT_EQ(closes[0].reason, DisconnectReason::UnknownReason);
    EXPECT_EQ(closes[0].reconnect_reason, c.reason);
    EXPECT_EQ(closes[0].action, LeaveAction::Resume);
    EXPECT_FALSE(closes[0].retry_now);
    EXPECT_EQ(log.count(std::string(debug_string(c.target)) + " pc state failed"), 1);
  }
  // Failed is counted among the other states, and it was the subscriber's single event. Asking for
  // a resume does not set the disconnect flag.
  EXPECT_EQ(session_->subscriber->other_state_count.load(), 1u);
  EXPECT_FALSE(session_->disconnect_requested.load());

  // Single-PC mode has no subscriber: its changes only wake.
  make_session(true, false);
  // Accepted without error though there is no subscriber. The session is new, so a publisher count
  // of 0 shows that the change was not credited to the publisher.
  ASSERT_TRUE(rtc(rtc_event::ConnectionChange{State::Connected, TransportTarget::Subscriber}).has_value());
  EXPECT_EQ(session_->publisher->connected_count.load(), 0u);
}

// The server offers the subscriber connection with its data channels; candidates trickle
// both ways through the session's handlers until the connection is up, and the channels
// the session keeps deliver their messages as data events.
TEST_F(RtcEvents, TheSubscriberConnectsAndKeepsTheServersChannels) {
  make_session(false);
  // The channels are created before the server makes its offer, so that the offer carries the
  // section they need. Of the three labels, _otro is the one the session does not keep.
  auto reliable = server_.create_data_channel("_reliable", {});
  auto other = server_.create_data_channel("_otro", {});
  auto data_track = server_.create_data_channel("_data_track", {});
  ASSERT_TRUE(reliable.has_value() && other.has_value() && data_track.has_value());
  ASSERT_TRUE(signal(description_response("offer", server_offer().to_string(), false)).has_value());
  ASSERT_EQ(requests(pb::SignalRequest::kAnswer).size(), 1u);
  server_apply(requests(pb::SignalRequest::kAnswer)[0].answer().sdp(), media::SdpType::Answer);

  std::size_t to_server = 0, to_session = 0;
  // All three conditions matter: the connection must have been counted, the session must hold its
  // end of the channel for the label check, and the server's end must be open before it sends.
  ASSERT_TRUE(pump_until([&] {
    trickle_session_candidates(to_server);
    trickle_server_candidates(1, to_session);
    return session_->subscriber->connected_count.load() > 0 &&
           session_->received_reliable_channel.with([](auto& c) { return c.has_value(); }) &&
           reliable->state() == media::DataChannelState::Open;
  }));
  const auto trickles = requests(pb::SignalRequest::kTrickle);
  ASSERT_FALSE(trickles.empty());
  for (const auto& t : trickles) {
    EXPECT_EQ(t.trickle().target(), pb::SUBSCRIBER);
    EXPECT_FALSE(t.trickle().final());
    EXPECT_TRUE(t.trickle().candidate_init().starts_with("{\"sdpMid\":\"")) << t.trickle().candidate_init();
    EXPECT_NE(t.trickle().candidate_init().find("\",\"sdpMLineIndex\":0,\"candidate\":\"candidate:"),
              std::string::npos);
  }
  // No lossy channel was created, so an occupied slot would mean that _otro had been taken for
  // one.
  EXPECT_FALSE(session_->received_lossy_channel.with([](auto& c) { return c.has_value(); }));
  EXPECT_EQ(session_data_channel(*session_, TransportTarget::Subscriber, DataPacketKind::Reliable)->label(),
            "_reliable");

  // A binary packet arrives as Data of the reliable kind; the sender's sid is kept only
  // when it looks like one.
  for (auto [sid, kept] : {std::pair{"PA_ana", true}, std::pair{"XY", false}}) {
    const auto bytes = user_packet(sid, "hola");
    ASSERT_TRUE(reliable->send(bytes, true).has_value());
    std::vector<event::Data> data;
    ASSERT_TRUE(pump_until([&] {
      for (auto& d : only<event::Data>(take_events())) data.push_back(std::move(d));
      return !data.empty();
    }));
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].kind, DataPacketKind::Reliable);
    EXPECT_EQ(std::string(data[0].payload.begin(), data[0].payload.end()), "hola");
    // The packet is delivered either way: XY only costs it the sid, while PA_ana is kept.
    EXPECT_EQ(data[0].participant_sid.has_value(), kept);
  }

  // A text message is refused (the data-track channel logs it itself); the channel
  // without a known label delivers nothing.
  LogCapture log("rtc.session");
  // The first wait covered the reliable channel only, so this one is awaited before anything is
  // sent on it.
  ASSERT_TRUE(pump_until([&] {
    return session_->received_data_track_channel.with([](auto& c) { return c.has_value(); }) &&
           data_track->state() == media::DataChannelState::Open;
  }));
  ASSERT_TRUE(data_track->send_text("texto").has_value());
  ASSERT_TRUE(pump_until([&] { return log.count("Received non-binary message") == 1; }));
  ASSERT_TRUE(reliable->send_text("texto").has_value());
  ASSERT_TRUE(other->send(user_packet("PA_b", "nada"), true).has_value());
  errors_.clear();
  // A last packet on the reliable channel, over the same association: once it is in,
  // what was sent before it has been handled.
  ASSERT_TRUE(reliable->send(user_packet("PA_ana", "fin"), true).has_value());
  std::vector<std::string> payloads;
  ASSERT_TRUE(pump_until([&] {
    for (auto& d : only<event::Data>(take_events())) payloads.emplace_back(d.payload.begin(), d.payload.end());
    return !payloads.empty() && payloads.back() == "fin";
  })) << payloads.size()
      << " packets arrived, " << errors_.size() << " errors";
  // The refused text leaves one error and no data event, and _otro adds neither, hence a single
  // error and fin as the sole payload.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].to_string(), "internal error: text messages aren't supported");
  EXPECT_EQ(payloads, std::vector<std::string>{"fin"}) << "the channel without a known label delivered";
}

TEST_F(RtcEvents, OnlyTheChannelsOfTheReceivingConnectionAreKept) {
  struct Case {
    bool single_pc;
    TransportTarget target;
    std::string label;
    bool kept;
  };
  // The receiving side is the subscriber when there are two connections and the publisher when
  // there is one. A channel is kept if it comes from that side and has a known label; the last
  // case has the right side but the wrong label.
  for (const Case& c : {Case{false, TransportTarget::Publisher, "_lossy", false},
                        Case{false, TransportTarget::Subscriber, "_lossy", true},
                        Case{true, TransportTarget::Publisher, "_reliable", true},
                        Case{true, TransportTarget::Subscriber, "_reliable", false},
                        Case{false, TransportTarget::Subscriber, "_data_track", true},
                        Case{false, TransportTarget::Subscriber, "_otro", false}}) {
    SCOPED_TRACE(c.label);
    make_session(c.single_pc, false);
    // Made on the publisher's connection in every case, merely to have a channel with the label;
    // the target in the event decides which side it counts as coming from.
    auto channel = session_->publisher->peer_connection().create_data_channel(c.label, {});
    ASSERT_TRUE(channel.has_value());
    ASSERT_TRUE(rtc(rtc_event::DataChannel{*channel, c.target}).has_value());
    // Adds up the occupied slots without telling which one is filled: _lossy from the subscriber
    // gives 1 + 0 + 0 = 1, and from the publisher 0.
    const int stored = session_->received_lossy_channel.with([](auto& x) { return x.has_value(); }) +
                       session_->received_reliable_channel.with([](auto& x) { return x.has_value(); }) +
                       session_->received_data_track_channel.with([](auto& x) { return x.has_value(); });
    EXPECT_EQ(stored, c.kept ? 1 : 0);
  }
}

TEST_F(RtcEvents, OffersAndLocalCandidatesGoToTheServer) {
  make_session(false);
  // Gives the offer something to negotiate: this channel brings in the m=application section
  // checked below.
  ASSERT_TRUE(session_->publisher->peer_connection().create_data_channel("_reliable", {}).has_value());
  ASSERT_TRUE(run(session_->publisher->create_offer()).has_value());
  ASSERT_TRUE(pump_until([&] { return !requests(pb::SignalRequest::kTrickle).empty(); }));
  const auto offers = requests(pb::SignalRequest::kOffer);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].offer().type(), "offer");
  EXPECT_EQ(offers[0].offer().id(), 0u);
  EXPECT_TRUE(offers[0].offer().mid_to_track_id().empty());
  // The offer is the local description, as it was set (candidates came later).
  EXPECT_EQ(identity_of(offers[0].offer().sdp()),
            identity_of(session_->publisher->peer_connection().local_description()->to_string()));
  EXPECT_NE(offers[0].offer().sdp().find("m=application"), std::string::npos);
  const auto trickle = requests(pb::SignalRequest::kTrickle)[0].trickle();
  EXPECT_EQ(trickle.target(), pb::PUBLISHER);
  auto json = read_ice_candidate_json(trickle.candidate_init());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(write_ice_candidate_json(*json), trickle.candidate_init());  // compact, in key order
}

TEST_F(RtcEvents, DataThatIsNotAPacketIsRefusedAndBufferChangesReachTheSendPath) {
  make_session(false, false);
  // Each 0xff byte announces a further byte of the same number, so the input ends inside its first
  // field tag and cannot be decoded. The error goes back to the caller, and only its fixed prefix
  // is compared.
  auto r = rtc(rtc_event::Data{Bytes{0xff, 0xff, 0xff}, true, DataPacketKind::Lossy});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("internal error: failed to decode data packet: "));

  // The session's sender is replaced by one whose receiver the test holds, so the handler's
  // request can be taken directly from the queue.
  auto [tx, rx] = rt::make_queue<DataChannelRequest>();
  session_->data_requests = tx;
  ASSERT_TRUE(rtc(rtc_event::DataChannelBufferedAmountChange{1200, DataPacketKind::Reliable}).has_value());
  auto request = rx.try_take();
  ASSERT_TRUE(request.has_value() && request->has_value());
  const auto& decreased = std::get<dc_request::BufferedAmountDecreased>(**request);
  EXPECT_EQ(decreased.kind, DataPacketKind::Reliable);
  EXPECT_EQ(decreased.sent, 1200u);

  // With the receiver gone the next request cannot be delivered. The handler logs that and still
  // returns success, so the failed send does not become an error of the event.
  rx.reset();
  LogCapture log("rtc.session");
  ASSERT_TRUE(rtc(rtc_event::DataChannelBufferedAmountChange{5, DataPacketKind::Lossy}).has_value());
  const auto lines = log.lines();
  EXPECT_EQ(
      std::ranges::count_if(
          lines, [](const std::string& l) { return l.starts_with("failed to send dc_event buffer_amount_change: "); }),
      1);
}

}  // namespace
}  // namespace vokari::rtc_engine
