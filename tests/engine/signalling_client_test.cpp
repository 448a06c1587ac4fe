// The signalling client against the test server over real TLS on loopback.
#include "src/engine/signalling_client.h"

#include <gtest/gtest.h>

#include "tests/engine/signal_fixture.h"

namespace vokari::test {
namespace {

using engine::CallEvent;
using signal::ClientMessage;
using testkit::FrameKind;
using testkit::ReceivedFrame;

const std::vector<std::uint8_t> kPingBytes = {0x04};

std::size_t count_frames(const std::vector<ReceivedFrame>& frames, FrameKind kind,
                         std::optional<std::vector<std::uint8_t>> data = std::nullopt) {
  return std::count_if(frames.begin(), frames.end(),
                       [&](const ReceivedFrame& f) { return f.kind == kind && (!data || f.data == *data); });
}

// Waits until the server has seen `n` pings.
bool wait_pings(testkit::SignalServer& s, std::size_t n) {
  return s.wait_frames([n](const auto& f) { return count_frames(f, FrameKind::Binary, kPingBytes) >= n; });
}

// A round trip through the connection: the client's Ping is answered by a Pong that
// reaches the engine. Proves the connection is up and earlier server messages went by.
void expect_alive(Motor& motor, testkit::SignalServer& server, ClientRun& run, std::uint32_t peer) {
  std::size_t pongs = run.log.server_count<signal::Pong>();
  ASSERT_TRUE(server.send(peer, testkit::sig::SPong{}));
  ASSERT_TRUE(run.log.wait_server<signal::Pong>(pongs + 1));
  (void)motor;
  EXPECT_EQ(run.log.closed_count(), 0u);
}

class SignallingClient : public ::testing::Test {
 protected:
  // The server records what it gets but does not answer (no Pong for the keep-alive),
  // so every event a test sees was sent by the test itself.
  void SetUp() override { setup->server->set_drop_incoming(true); }

  std::unique_ptr<ServerSetup> setup = ServerSetup::make();
  Motor motor;
};

TEST_F(SignallingClient, StalledHandshakeGivesOneSignalClosedAtTheLimit) {
  setup->server->set_stall_handshakes(true);
  auto& clock = motor.manual();
  ClientRun& run = motor.start_client(clock, setup->address, setup->tls);
  ASSERT_TRUE(setup->server->wait_tcp_accepts(1));
  clock.advance(engine::kSignalConnectLimit - 1ms);
  EXPECT_FALSE(run.log.wait_closed(200ms));
  clock.advance(1ms);
  ASSERT_TRUE(run.log.wait_closed());
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.log.events().size(), 1u);
}

TEST_F(SignallingClient, StalledHandshakeInRealTime) {
  setup->server->set_stall_handshakes(true);
  auto start = std::chrono::steady_clock::now();
  ClientRun& run = motor.start_client(motor.system(), setup->address, setup->tls);
  ASSERT_TRUE(run.log.wait_closed(30s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, engine::kSignalConnectLimit - 100ms);
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.log.events().size(), 1u);
}

TEST_F(SignallingClient, LongestMessageIsDecodedOneByteMoreIsDropped) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  auto peer = setup->server->wait_peer(1);
  ASSERT_TRUE(peer);
  // Relayed {from 1, data}: tag, from, a 3-byte length, then the data.
  auto relayed_of_size = [](std::size_t total) {
    testkit::sig::SRelayed r{1, testkit::sig::Bytes(total - 5, 0x5A)};
    auto bytes = testkit::sig::write_server(r);
    EXPECT_EQ(bytes.size(), total);
    return bytes;
  };
  ASSERT_TRUE(setup->server->send_binary(*peer, relayed_of_size(engine::kMaxServerMessage)));
  ASSERT_TRUE(run.log.wait_server<signal::Relayed>(1));
  ASSERT_TRUE(setup->server->send_binary(*peer, relayed_of_size(engine::kMaxServerMessage + 1)));
  expect_alive(motor, *setup->server, run, *peer);
  EXPECT_EQ(run.log.server_count<signal::Relayed>(), 1u);
  for (const auto& e : run.log.events()) {
    auto* s = std::get_if<engine::Server>(&e);
    if (auto* r = s ? std::get_if<signal::Relayed>(&s->message) : nullptr) {
      EXPECT_EQ(r->data.size(), engine::kMaxServerMessage - 5);
    }
  }
}

TEST_F(SignallingClient, TextAndUndecodableMessagesChangeNothing) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  auto peer = setup->server->wait_peer(1);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(setup->server->send_text(*peer, "hola"));
  ASSERT_TRUE(setup->server->send_binary(*peer, {0x08}));
  ASSERT_TRUE(setup->server->send_binary(*peer, {}));
  ASSERT_TRUE(setup->server->send_binary(*peer, {0x06, 0x0B}));
  expect_alive(motor, *setup->server, run, *peer);
  EXPECT_EQ(run.log.events().size(), 1u);  // the Pong alone
}

TEST_F(SignallingClient, ServerClosingGivesExactlyOneSignalClosed) {
  for (bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "abrupt" : "close frame");
    ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
    auto peer = setup->server->wait_peer(abrupt ? 2 : 1);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(wait_pings(*setup->server, abrupt ? 2 : 1));
    ASSERT_TRUE(abrupt ? setup->server->close_abruptly(*peer) : setup->server->close(*peer));
    ASSERT_TRUE(run.log.wait_closed());
    ASSERT_TRUE(run.wait_ended());
    // Messages the engine queues afterwards go nowhere and post nothing.
    run.outbound.send(signal::Ping{});
    EXPECT_EQ(run.log.closed_count(), 1u);
    EXPECT_EQ(run.log.events().size(), 1u);
  }
}

TEST_F(SignallingClient, ClosingTheOutboundQueueSendsACloseFrameAndPostsNothing) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  auto peer = setup->server->wait_peer(1);
  ASSERT_TRUE(peer);
  run.outbound.send(signal::Join{});
  run.outbound.reset();
  ASSERT_TRUE(run.wait_ended());
  ASSERT_TRUE(setup->server->wait_frames([&](const auto& f) { return count_frames(f, FrameKind::Ended) == 1; }));
  auto frames = setup->server->frames();
  EXPECT_EQ(count_frames(frames, FrameKind::Close), 1u);
  // What was queued before the close still went out, before the close frame.
  auto join = std::find_if(frames.begin(), frames.end(), [](const auto& f) {
    return f.kind == FrameKind::Binary && !f.data.empty() && f.data[0] == 0x00;
  });
  auto close = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.kind == FrameKind::Close; });
  EXPECT_LT(join - frames.begin(), close - frames.begin());
  // The server's Welcome/Error and Pong may have been in flight; the closing task posts
  // none of them, and no SignalClosed.
  EXPECT_EQ(run.log.closed_count(), 0u);
  EXPECT_TRUE(run.log.events().empty());
}

// The engine moves on to another connection while this one is still being made: when the
// attempt then fails, the task ends without a word.
TEST_F(SignallingClient, ClosingTheOutboundQueueWhileConnectingPostsNothing) {
  setup->server->set_stall_handshakes(true);
  auto& clock = motor.manual();
  ClientRun& run = motor.start_client(clock, setup->address, setup->tls);
  ASSERT_TRUE(setup->server->wait_tcp_accepts(1));
  run.outbound.send(signal::Join{});
  run.outbound.reset();
  clock.advance(engine::kSignalConnectLimit);
  ASSERT_TRUE(run.wait_ended());
  EXPECT_FALSE(run.log.wait_closed(200ms));
  EXPECT_TRUE(run.log.events().empty());
}

// A task stopped from outside (its join handle aborted) closes its connection: the server
// sees it end, as it would for a peer that left.
TEST_F(SignallingClient, AnAbortedTaskClosesItsConnection) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  ASSERT_TRUE(setup->server->wait_peer(1));
  ASSERT_TRUE(wait_pings(*setup->server, 1));
  run.task.abort();
  ASSERT_TRUE(run.wait_ended());
  EXPECT_TRUE(setup->server->wait_frames([](const auto& f) { return count_frames(f, FrameKind::Ended) == 1; }));
  EXPECT_EQ(run.log.closed_count(), 0u);
}

TEST_F(SignallingClient, PingAtOnceThenEveryPeriod) {
  auto& clock = motor.manual();
  ClientRun& run = motor.start_client(clock, setup->address, setup->tls);
  ASSERT_TRUE(wait_pings(*setup->server, 1));
  clock.advance(engine::kSignalKeepAlive - 1s);
  // Nothing more is due: a round trip later there is still one Ping.
  auto peer = setup->server->wait_peer(1);
  expect_alive(motor, *setup->server, run, *peer);
  EXPECT_EQ(count_frames(setup->server->frames(), FrameKind::Binary, kPingBytes), 1u);
  clock.advance(1s);
  ASSERT_TRUE(wait_pings(*setup->server, 2));
  clock.advance(engine::kSignalKeepAlive);
  ASSERT_TRUE(wait_pings(*setup->server, 3));
  EXPECT_EQ(count_frames(setup->server->frames(), FrameKind::Binary, kPingBytes), 3u);
}

// A server whose socket stays open but that reads nothing any more (so no Ping gets its
// Pong) is taken for lost once it has been silent for the limit, and the engine hears of
// it once, as of any lost connection.
TEST_F(SignallingClient, AServerThatStopsReadingIsLostAfterTheSilenceLimit) {
  setup->server->set_drop_incoming(false);  // the first Ping is answered
  auto& clock = motor.manual();
  ClientRun& run = motor.start_client(clock, setup->address, setup->tls);
  ASSERT_TRUE(setup->server->wait_peer(1));
  ASSERT_TRUE(run.log.wait_server<signal::Pong>(1));
  // The read already under way takes one more message, which goes unanswered.
  setup->server->set_drop_incoming(true);
  setup->server->set_stop_reading(true);
  clock.advance(engine::kSignalKeepAlive);
  ASSERT_TRUE(wait_pings(*setup->server, 2));
  // The limit counts from that unanswered Ping, not from the last message.
  clock.advance(engine::kSignalSilenceLimit - 1s);
  EXPECT_FALSE(run.log.wait_closed(300ms));
  clock.advance(1s);
  ASSERT_TRUE(run.log.wait_closed());
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.log.closed_count(), 1u);
  setup->server->set_stop_reading(false);
}

TEST_F(SignallingClient, ALongPauseOfThisSideIsNotADeadServer) {
  // A clock jump far past the limit (a suspended machine, or a test's manual clock): the
  // next Ping is answered, and the connection stays.
  setup->server->set_drop_incoming(false);  // Pings are answered
  auto& clock = motor.manual();
  ClientRun& run = motor.start_client(clock, setup->address, setup->tls);
  ASSERT_TRUE(setup->server->wait_peer(1));
  ASSERT_TRUE(run.log.wait_server<signal::Pong>(1));
  clock.advance(900s);
  ASSERT_TRUE(run.log.wait_server<signal::Pong>(2));
  EXPECT_FALSE(run.log.wait_closed(500ms));
}

TEST_F(SignallingClient, PingEveryPeriodInRealTime) {
  auto start = std::chrono::steady_clock::now();
  motor.start_client(motor.system(), setup->address, setup->tls);
  ASSERT_TRUE(wait_pings(*setup->server, 1));
  // The second Ping is due one period after the first; the limit is ten periods, since a
  // loaded machine may hold the client's timer back for a long while.
  ASSERT_TRUE(
      setup->server->wait_frames([](const auto& f) { return count_frames(f, FrameKind::Binary, kPingBytes) >= 2; },
                                 10 * engine::kSignalKeepAlive));
  EXPECT_GE(std::chrono::steady_clock::now() - start, engine::kSignalKeepAlive - 100ms);
}

TEST_F(SignallingClient, QueuedMessagesLeaveInOrder) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  // Queued before the connection is up: they wait, then go out in order.
  std::vector<testkit::sig::Bytes> sent;
  for (std::uint32_t i = 0; i < 50; ++i) {
    signal::Relay r{i % 3 == 0 ? std::optional<std::uint32_t>(i) : std::nullopt,
                    proto::Bytes(i * 37 % 2000 + 1, static_cast<std::uint8_t>(i))};
    sent.push_back(signal::encode_client_message(r));
    run.outbound.send(std::move(r));
  }
  auto not_ping = [](const ReceivedFrame& f) { return f.kind == FrameKind::Binary && f.data != kPingBytes; };
  ASSERT_TRUE(setup->server->wait_frames([&](const auto& f) {
    return static_cast<std::size_t>(std::count_if(f.begin(), f.end(), not_ping)) >= sent.size();
  }));
  std::vector<testkit::sig::Bytes> got;
  for (const auto& f : setup->server->frames())
    if (not_ping(f)) got.push_back(f.data);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(run.log.closed_count(), 0u);
}

TEST(SignallingClientTls, UntrustedOrWrongCertificatesAndRefusedConnectionsGiveSignalClosed) {
  testkit::TestCa stranger("Somebody else's CA");
  struct Case {
    const char* name;
    std::unique_ptr<ServerSetup> setup;
  };
  std::vector<Case> cases;
  cases.push_back({"untrusted CA", ServerSetup::make({"localhost"}, {}, &stranger)});
  cases.push_back({"wrong host name", ServerSetup::make({"other.example"})});
  Motor motor;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun& run = motor.start_client(motor.manual(), c.setup->address, c.setup->tls);
    ASSERT_TRUE(run.log.wait_closed());
    ASSERT_TRUE(run.wait_ended());
    EXPECT_EQ(run.log.events().size(), 1u);
    EXPECT_TRUE(c.setup->server->peers().empty());
  }
  // Nobody listening on the port.
  auto gone = ServerSetup::make();
  std::string address = gone->address;
  auto tls = gone->tls;
  gone->server.reset();
  ClientRun& run = motor.start_client(motor.manual(), address, tls);
  ASSERT_TRUE(run.log.wait_closed());
  ASSERT_TRUE(run.wait_ended());
  EXPECT_EQ(run.log.events().size(), 1u);
  // An address that is not a wss address.
  ClientRun& bad = motor.start_client(motor.manual(), "https://localhost/ws", tls);
  ASSERT_TRUE(bad.log.wait_closed());
  EXPECT_EQ(bad.log.events().size(), 1u);
}

TEST_F(SignallingClient, ServerMessagesReachTheEngineInOrder) {
  ClientRun& run = motor.start_client(motor.manual(), setup->address, setup->tls);
  auto peer = setup->server->wait_peer(1);
  ASSERT_TRUE(peer);
  setup->server->send(*peer, testkit::sig::SPeerJoined{9});
  setup->server->send(*peer, testkit::sig::SError{8});
  setup->server->send(*peer, testkit::sig::SMediaRoom{"wss://m", "tok"});
  ASSERT_TRUE(run.log.wait([](const auto& e) { return e.size() >= 3; }));
  auto events = run.log.events();
  EXPECT_EQ(std::get<engine::Server>(events[0]).message, signal::ServerMessage(signal::PeerJoined{9}));
  EXPECT_EQ(std::get<engine::Server>(events[1]).message,
            signal::ServerMessage(signal::Error{signal::ServerErrorCode::NoSuchRoom}));
  EXPECT_EQ(std::get<engine::Server>(events[2]).message, signal::ServerMessage(signal::MediaRoom{"wss://m", "tok"}));
}

}  // namespace
}  // namespace vokari::test
