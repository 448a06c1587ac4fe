// Session connect against the Go test media server over TLS on loopback: the paths the
// server can take, the transports and channels each leaves, the connection wait, the
// candidates and the descriptions the server received.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "rtc_engine/session.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;
using ::vokari::testkit::random_hex;

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The payload type of Opus in `sdp`, or empty.
std::string opus_payload_type(const std::string& sdp) {
  std::smatch m;
  static const std::regex opus(R"(a=rtpmap:(\d+) opus/48000)", std::regex::icase);
  return std::regex_search(sdp, m, opus) ? m[1].str() : std::string();
}

class SessionConnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    for (auto& c : open_) shut(c);
    open_.clear();
    pool_.stop();
    pool_.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(pool_, std::move(a), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result within 60 s");
    return f.get();
  }

  static EngineOptions options(bool single_pc) {
    EngineOptions o;
    o.single_pc_mode = single_pc;
    o.signal_options.single_pc = single_pc;
    o.rtc_configuration = media::testkit::host_only_config();
    return o;
  }

  // Connects; a session that connected is closed by the fixture.
  std::expected<std::shared_ptr<SessionShared>, EngineError> connect(EngineOptions o) {
    SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    auto c = block(session_connect(server.url(), server.mint(room, identity), std::move(o), nullptr, std::move(env)));
    if (!c) return std::unexpected(c.error());
    join = c->join;
    auto shared = c->session->shared();
    open_.push_back(std::move(*c));
    return shared;
  }

  // The events of the session connected last.
  rt::QueueReceiver<SessionEvent>& last_events() { return open_.back().events; }

  void shut(SessionConnection& c) {
    auto s = c.session->shared();
    s->closed.store(true);
    if (auto tasks = c.session->take_tasks()) {
      tasks->close_sender.send(true);
      for (auto& h : tasks->handles) EXPECT_TRUE(block(h.join()).has_value());
    }
    block(s->signal_client->close());
    s->publisher->close();
    if (s->subscriber) s->subscriber->close();
  }

  json participant_state() {
    const json state = server.get("/state");
    for (const auto& r : state["rooms"])
      for (const auto& p : r["participants"])
        if (p["identity"] == identity) return p;
    ADD_FAILURE() << "no such participant: " << state.dump();
    return json::object();
  }

  std::vector<json> records_of(const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : server.records(identity))
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }

  // The request messages of `kind`, as protobuf JSON.
  std::vector<json> requests_of(const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : records_of(kind)) out.push_back(json::parse(r.value("message", "{}")));
    return out;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // Every candidate the client trickled went once.
  void expect_candidates_once() {
    auto trickles = requests_of("trickle");
    EXPECT_FALSE(trickles.empty());
    std::multiset<std::string> seen;
    for (const auto& t : trickles) {
      EXPECT_FALSE(t["trickle"].value("final", false));
      seen.insert(t["trickle"].value("candidate_init", "") + "/" +
                  t["trickle"].value("target", json("PUBLISHER")).dump());
    }
    for (const auto& c : seen) EXPECT_EQ(seen.count(c), 1u) << c;
  }

  asio::thread_pool pool_{4};
  testkit::MediaServerProcess server;
  std::string identity = random_hex(64);
  std::string room = "sala-" + random_hex(8);
  pb::JoinResponse join;

 private:
  std::vector<SessionConnection> open_;
};

TEST_F(SessionConnect, SinglePcWithNegotiatedChannelsAnswersTheInitialOffer) {
  ASSERT_TRUE(server.ok());
  auto s = connect(options(true));
  ASSERT_TRUE(s) << s.error().to_string();
  auto& session = **s;
  EXPECT_TRUE(session.single_pc_mode);
  EXPECT_EQ(session.subscriber, nullptr);
  EXPECT_TRUE(session.negotiation_requested.load());
  EXPECT_EQ(session.local_sid, join.participant().sid());
  EXPECT_EQ(session.local_identity, identity);
  EXPECT_TRUE(session.options.rtc_configuration.enable_sctp_snap);
  EXPECT_EQ(session.reliable_channel.id(), 100);
  EXPECT_EQ(session.lossy_channel.id(), 101);
  EXPECT_EQ(session.data_track_channel.id(), 102);

  auto joins = records_of("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["path"], "/signal/v2");
  EXPECT_NE(std::string(joins[0]["query"]).find("offer=("), std::string::npos);

  ASSERT_TRUE(block(wait_pc_connection(*s, 0s, std::nullopt)).has_value());
  EXPECT_TRUE(eventually([&] { return session.publisher->connected_count.load() >= 1; }));
  EXPECT_TRUE(eventually([&] { return session.reliable_channel.state() == media::DataChannelState::Open; }));
  auto p = participant_state();
  EXPECT_TRUE(p.value("single_pc", false));
  EXPECT_TRUE(p.value("negotiated_data_channels", false));
  // The server answered the offer that came with the join: no other offer was made.
  EXPECT_TRUE(requests_of("offer").empty());
  expect_candidates_once();
}

TEST_F(SessionConnect, SinglePcBelowProtocol18RemakesTheChannelsInBand) {
  ASSERT_TRUE(server.ok());
  server.post("/config", {{"protocol", 17}});
  auto s = connect(options(true));
  ASSERT_TRUE(s) << s.error().to_string();
  auto& session = **s;
  EXPECT_TRUE(session.single_pc_mode);
  EXPECT_EQ(session.subscriber, nullptr);
  ASSERT_TRUE(block(wait_pc_connection(*s, 0s, std::nullopt)).has_value());
  // Opened through the connection, so the server saw them arrive.
  EXPECT_TRUE(eventually([&] { return session.reliable_channel.state() == media::DataChannelState::Open; }));
  EXPECT_TRUE(eventually([&] { return session.lossy_channel.state() == media::DataChannelState::Open; }));
  EXPECT_NE(session.reliable_channel.id(), 100);
  EXPECT_FALSE(participant_state().value("negotiated_data_channels", true));
  expect_candidates_once();
}

TEST_F(SessionConnect, OlderPathAfter404DropsTheInitialOfferAndMakesASubscriber) {
  ASSERT_TRUE(server.ok());
  server.post("/path_404", {{"path", "/signal/v2"}, {"enabled", true}});
  auto s = connect(options(true));
  ASSERT_TRUE(s) << s.error().to_string();
  auto& session = **s;
  EXPECT_FALSE(session.single_pc_mode);
  ASSERT_NE(session.subscriber, nullptr);
  bool pending = true;
  block(session.publisher->with_state([&](TransportState& t) { pending = t.pending_local_description.has_value(); }));
  EXPECT_FALSE(pending);
  // Subscriber primary and nothing published: the publisher is left idle.
  EXPECT_FALSE(session.negotiation_requested.load());
  auto joins = records_of("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["path"], "/signal");
  ASSERT_TRUE(block(wait_pc_connection(*s, 0s, std::nullopt)).has_value());
  EXPECT_TRUE(eventually([&] { return session.subscriber->connected_count.load() >= 1; }));
  EXPECT_TRUE(requests_of("offer").empty());
}

// The publisher made for the newer path keeps its receive-only sections when the server
// answers on the older one; the server takes its offer, and the offer carries the rewrites.
TEST_F(SessionConnect, PublisherMadeBeforeTheJoinNegotiatesOnTheOlderPath) {
  ASSERT_TRUE(server.ok());
  server.post("/path_404", {{"path", "/signal/v2"}, {"enabled", true}});
  server.post("/config", {{"subscriber_primary", false}});
  auto s = connect(options(true));
  ASSERT_TRUE(s) << s.error().to_string();
  auto& session = **s;
  EXPECT_FALSE(session.single_pc_mode);
  EXPECT_FALSE(session.subscriber_primary);
  EXPECT_TRUE(session.negotiation_requested.load());
  ASSERT_TRUE(block(wait_pc_connection(*s, 0s, std::nullopt)).has_value());
  EXPECT_TRUE(eventually([&] { return session.publisher->connected_count.load() >= 1; }));

  auto offers = requests_of("offer");
  ASSERT_EQ(offers.size(), 1u);
  const std::string sdp = offers[0]["offer"].value("sdp", "");
  EXPECT_EQ(count(sdp, "m=audio "), 3u);
  EXPECT_EQ(count(sdp, "m=video "), 3u);
  EXPECT_EQ(count(sdp, "a=recvonly"), 6u);
  EXPECT_EQ(count(sdp, "a=inactive"), 0u);
  const std::string pt = opus_payload_type(sdp);
  ASSERT_FALSE(pt.empty());
  // No audio NACK in any audio section.
  EXPECT_EQ(count(sdp, "a=rtcp-fb:" + pt + " nack\r\n"), 0u);
  EXPECT_NE(sdp.find("a=fmtp:" + pt + " "), std::string::npos);
  EXPECT_NE(sdp.find("stereo=1"), std::string::npos);
  expect_candidates_once();
}

TEST_F(SessionConnect, DualPcMakesBothTransportsWithChannelsInBand) {
  ASSERT_TRUE(server.ok());
  auto s = connect(options(false));
  ASSERT_TRUE(s) << s.error().to_string();
  auto& session = **s;
  EXPECT_FALSE(session.single_pc_mode);
  ASSERT_NE(session.subscriber, nullptr);
  EXPECT_TRUE(session.subscriber_primary);
  EXPECT_NE(session.reliable_channel.id(), 100);
  auto joins = records_of("join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["path"], "/signal");
  EXPECT_EQ(std::string(joins[0]["query"]).find("offer="), std::string::npos);
  ASSERT_TRUE(block(wait_pc_connection(*s, 0s, std::nullopt)).has_value());
  // The server's subscriber offer was answered.
  EXPECT_TRUE(eventually([&] { return !requests_of("answer").empty(); }));
  expect_candidates_once();
}

TEST_F(SessionConnect, TakesTheServersIceServersAndRelaySettingOnlyWithoutItsOwn) {
  ASSERT_TRUE(server.ok());
  server.post("/config",
              {{"ice_servers", json::array({{{"urls", {"stun:127.0.0.1:9"}}, {"username", "u"}, {"credential", "c"}}})},
               {"force_relay", true}});
  {
    auto s = connect(options(false));
    ASSERT_TRUE(s) << s.error().to_string();
    const auto& c = (*s)->options.rtc_configuration;
    ASSERT_EQ(c.ice_servers.size(), 1u);
    EXPECT_EQ(c.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:9"});
    EXPECT_EQ(c.ice_servers[0].username, "u");
    EXPECT_EQ(c.ice_servers[0].password, "c");
    EXPECT_EQ(c.ice_transport_type, media::IceTransportsType::Relay);
  }
  {
    identity = random_hex(64);
    auto o = options(false);
    o.rtc_configuration.ice_servers.push_back({{"stun:127.0.0.1:7"}, "", ""});
    auto s = connect(o);
    ASSERT_TRUE(s) << s.error().to_string();
    const auto& c = (*s)->options.rtc_configuration;
    ASSERT_EQ(c.ice_servers.size(), 1u);
    EXPECT_EQ(c.ice_servers[0].urls, std::vector<std::string>{"stun:127.0.0.1:7"});
    EXPECT_EQ(c.ice_transport_type, media::IceTransportsType::Relay);
  }
}

// A session released without being closed: its tasks end and its state goes with the
// last reference, so nothing of it keeps itself alive.
TEST_F(SessionConnect, ReleasingAnUnclosedSessionEndsItsTasksAndFreesItsState) {
  ASSERT_TRUE(server.ok());
  // The room holds the runtime as long as it has the session's events: remote streams and
  // tracks in them need the factory's threads when they go.
  auto runtime = media::media_runtime_instance();
  SessionEnvironment env;
  env.signal.extra_ca_pem = {server.ca_pem()};
  auto c = block(session_connect(server.url(), server.mint(room, identity), options(true), nullptr, std::move(env)));
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(block(wait_pc_connection(c->session->shared(), 0s, std::nullopt)).has_value());
  std::weak_ptr<SessionShared> weak = c->session->shared();
  auto client = c->session->shared()->signal_client;
  c->session.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  block(client->close());
}

// A join response without the joiner's own record fails connect after the server joined
// it: connect leaves before it reports (one leave), so the server lists no ghost, and the
// signalling connection is closed again.
TEST_F(SessionConnect, JoinResponseWithoutParticipantFailsAndLeavesTheRoom) {
  ASSERT_TRUE(server.ok());
  server.post("/config", {{"omit_participant", true}});
  auto s = connect(options(true));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "internal error: Join response missing participant info");
  ASSERT_EQ(records_of("join").size(), 1u);
  EXPECT_EQ(records_of("leave").size(), 1u);
  const auto listed = [&] {
    const nlohmann::json state = server.get("/state");  // held: the loop reads into it
    for (const auto& r : state["rooms"])
      for (const auto& p : r["participants"])
        if (p["identity"] == identity) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !listed(); }));
}

// What a connect aborted after the join does (and a close aborted at a wait): the session
// leaves without waiting. The leave reaches the server once, however often it is asked for,
// and nothing of the session runs on: the signalling connection's writer sends the leave
// and the close frame and ends, so the runtime runs dry.
TEST_F(SessionConnect, ALeaveWithoutWaitingReachesTheServerOnceAndLeavesNoTaskRunning) {
  ASSERT_TRUE(server.ok());
  asio::io_context io;
  SignalOptions signal_options;
  auto joining = asio::co_spawn(io,
                                SignalClient::connect(io.get_executor(), server.url(), server.mint(room, identity),
                                                      signal_options, {nullptr, {server.ca_pem()}}),
                                asio::use_future);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       joining.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end;)
    io.run_one_for(10ms);
  ASSERT_EQ(joining.wait_for(0s), std::future_status::ready);
  auto joined = joining.get();
  ASSERT_TRUE(joined) << joined.error().text();
  ASSERT_TRUE(eventually([&] { return !records_of("join").empty(); }));

  auto session = std::make_shared<SessionShared>();
  session->signal_client = joined->client;
  session_leave_now(*session, DisconnectReason::ClientInitiated);
  session_leave_now(*session, DisconnectReason::ClientInitiated);
  EXPECT_FALSE(joined->client->is_connected());
  session.reset();
  joined->client.reset();
  io.restart();
  auto ran_dry = std::async(std::launch::async, [&] { io.run(); });
  EXPECT_EQ(ran_dry.wait_for(20s), std::future_status::ready) << "a task of the session runs on";
  EXPECT_TRUE(eventually([&] { return records_of("leave").size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(records_of("leave").size(), 1u);
  if (ran_dry.wait_for(0s) != std::future_status::ready) {
    io.stop();
    ran_dry.wait();
  }
}

TEST_F(SessionConnect, RefusedJoinIsASignalError) {
  ASSERT_TRUE(server.ok());
  server.post("/refuse_next_join", {{"status", 401}});
  auto s = connect(options(true));
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().signal(), nullptr);
  EXPECT_TRUE(s.error().signal()->token_refused());
  EXPECT_TRUE(s.error().to_string().starts_with("signal failure: "));
}

Bytes reliable_user_packet(std::uint32_t sequence, const std::string& payload) {
  pb::DataPacket packet;
  packet.set_sequence(sequence);
  packet.mutable_user()->set_payload(payload);
  const std::string bytes = packet.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

// The server passes every packet on; the receiving session drops a reliable packet whose
// number it has already seen from that sender, and names the sender as the server does.
TEST_F(SessionConnect, AReliableDuplicateFromAnotherParticipantIsDropped) {
  const std::string ana_identity = identity;
  auto ana = connect(options(false));
  ASSERT_TRUE(ana.has_value()) << ana.error().debug_string();
  identity = random_hex(64);
  auto beto = connect(options(false));
  ASSERT_TRUE(beto.has_value()) << beto.error().debug_string();
  rt::QueueReceiver<SessionEvent>& beto_events = last_events();
  auto a = *ana;
  auto b = *beto;
  ASSERT_TRUE(block(ensure_publisher_connected(a, a->reliable_channel)).has_value());
  ASSERT_TRUE(block(wait_pc_connection(b, 0s, std::nullopt)).has_value());

  for (auto [sequence, payload] : {std::pair{1u, "uno"}, std::pair{1u, "uno otra vez"}, std::pair{2u, "dos"}})
    ASSERT_TRUE(a->reliable_channel.send(reliable_user_packet(sequence, payload), true).has_value());

  // The channel is ordered: once "dos" arrived, the duplicate before it was handled.
  std::vector<event::Data> data;
  std::vector<std::string> payloads;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && (payloads.empty() || payloads.back() != "dos")) {
    while (auto item = beto_events.try_take()) {
      if (!*item) break;
      if (auto* d = std::get_if<event::Data>(&**item)) {
        payloads.emplace_back(d->payload.begin(), d->payload.end());
        data.push_back(std::move(*d));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"uno", "dos"}));
  for (const auto& d : data) {
    EXPECT_EQ(d.kind, DataPacketKind::Reliable);
    ASSERT_TRUE(d.participant_identity.has_value());
    EXPECT_EQ(d.participant_identity->value, ana_identity);
    ASSERT_TRUE(d.participant_sid.has_value());
    EXPECT_EQ(d.participant_sid->value, a->local_sid);
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
