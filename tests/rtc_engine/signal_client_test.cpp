/*
 * Runs the signalling client against a media server process and checks how it joins, resumes,
 * pings, closes and reports failures. A test joins through the fixture, provokes the server
 * through its control paths, such as "/drop" or "/refuse_next_join", and then looks from two
 * sides: the client's event stream, and the server's records kept under the client's identity. The
 * client's coroutines run on the fixture's pool while the test thread waits for their results.
 * After a lost connection the order is the SignalClosed event, resume(), then resume_completed(),
 * which releases the requests held back until then. Tests about time limits and pings pass in a
 * manual clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "rtc_engine/signal/signal_client.h"
#include "tests/support/media_server_process.h"
#include "utils/log.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;

using ::vokari::testkit::random_hex;

// The sid is the mark by which a test finds the request again in the server's records, so
// different sids reveal the order of arrival.
pb::SignalRequest mute(const std::string& sid) {
  pb::SignalRequest r;
  r.mutable_mute()->set_sid(sid);
  r.mutable_mute()->set_muted(true);
  return r;
}

// Each test gets its own server process, so a refusal or a disabled path set up in one test can't
// leak into the next. The random identity picks out this client's records.
class SignalClientTest : public ::testing::Test {
 protected:
  // The pool is declared before the other members and so destroyed after them; joining it here
  // makes sure that no pool thread still runs while they go away.
  void TearDown() override {
    pool.stop();
    pool.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
    // Longer than the 20 s limit in next_event(), so that an empty event stream ends there with an
    // empty result and not here with an exception.
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result within 60 s");
    return f.get();
  }

  // The server's certificate is accepted only with its CA handed over;
  // UntrustedCertificateAndWrongHostNameFail shows the connect failing without it.
  SignalEnvironment env(std::shared_ptr<rt::Clock> clock = nullptr) { return {std::move(clock), {server.ca_pem()}}; }

  std::expected<SignalConnection, SignalError> join(SignalOptions o = {}, std::string token = {},
                                                    SignalEnvironment e = {}) {
    // An empty token means "mint a valid one", so a test of a bad token has to pass some text.
    if (token.empty()) token = server.mint(room, identity);
    // Fills in the CA whenever it is absent; a test that wants it absent must call
    // SignalClient::connect itself.
    if (e.extra_ca_pem.empty()) e.extra_ca_pem = {server.ca_pem()};
    return block(SignalClient::connect(pool.get_executor(), server.url(), token, std::move(o), std::move(e)));
  }

  // The next event, or empty when the stream ended or nothing came within the limit.
  std::optional<SignalEvent> next_event(rt::QueueReceiver<SignalEvent>& rx) {
    // The coroutine uses its lambda's captures, and the lambda is a temporary that lasts until the
    // end of this statement. That is enough because block() waits for the coroutine within it.
    return block([&]() -> asio::awaitable<std::optional<SignalEvent>> {
      // A clock of its own in real time, so the limit also works when the client under test runs
      // on a manual clock that nobody moves.
      rt::SystemClock clock(co_await asio::this_coro::executor);
      rt::Sleep limit(clock, 20s);
      auto v = co_await rt::select(rx, limit);
      // Index 1 is the time limit. Index 0 holds the queue's own optional, empty at the end of the
      // stream, so a caller can't tell an ended stream from a silent one by the result alone.
      if (v.index() == 1) co_return std::nullopt;
      co_return std::move(std::get<0>(v));
    }());
  }

  // Waits for the event that satisfies `pred`, skipping others.
  template <class Pred>
  std::optional<SignalEvent> event_where(rt::QueueReceiver<SignalEvent>& rx, Pred pred) {
    // Skipped events are consumed and gone for later checks. The cap ends the search in a stream
    // that keeps delivering other events.
    for (int i = 0; i < 100; ++i) {
      auto ev = next_event(rx);
      if (!ev || pred(*ev)) return ev;
    }
    return std::nullopt;
  }

  // Polls the server's records of this client until `pred` holds for them.
  template <class Pred>
  json records_where(Pred pred) {
    json r;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      r = server.records(identity);
      if (pred(r)) return r;
      std::this_thread::sleep_for(20ms);
    }
    // The last records are returned even though `pred` never held, so callers check them again; a
    // failed check can then show what the server did record.
    return r;
  }

  // Keeps the order of the records, on which the tests of sending order rely. A record without a
  // "kind" counts as an empty kind and does not throw.
  static std::vector<json> of_kind(const json& records, const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : records)
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }

  void close(SignalConnection& c) { block(c.client->close()); }

  asio::thread_pool pool{2};
  testkit::MediaServerProcess server;
  std::string identity = random_hex(64);
  std::string room = "sala-" + random_hex(8);
};

TEST_F(SignalClientTest, JoinsOnTheNewerPathWithItsQueryKeysAndTheInitialOffer) {
  ASSERT_TRUE(server.ok());
  SignalOptions o;
  o.version = "0.1.0";
  // The space has to be escaped in a URL; the server's record must show it restored.
  o.other_sdks = "a b";
  pb::SessionDescription offer;
  offer.set_type("offer");
  offer.set_sdp("v=0\r\n");
  o.offer = offer;
  auto c = join(o);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->client->single_pc_mode());
  EXPECT_TRUE(c->client->is_connected());
  EXPECT_TRUE(c->join.room().sid().starts_with("RM_"));
  EXPECT_TRUE(c->join.participant().sid().starts_with("PA_"));
  EXPECT_EQ(c->join.participant().identity(), identity);
  EXPECT_EQ(c->join.server_info().protocol(), 18);

  auto joins = of_kind(server.records(identity), "join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["path"], "/signal/v2");
  const std::string q = joins[0]["query"];
  // Substrings are searched, so the order of the keys is free. For the offer only the start of its
  // value is compared.
  for (const char* key : {"auto_subscribe=1", "adaptive_stream=0", "sdk=cpp", "version=0.1.0", "other_sdks=a b",
                          "protocol=18", "client_protocol=2", "capabilities=1,2", "offer=("})
    EXPECT_NE(q.find(key), std::string::npos) << key << " in " << q;
  close(*c);
}

TEST_F(SignalClientTest, FallsBackToTheOlderPathWhenTheNewerAnswers404) {
  ASSERT_TRUE(server.ok());
  server.post("/path_404", {{"path", "/signal/v2"}, {"enabled", true}});
  auto c = join();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->client->single_pc_mode());
  auto joins = of_kind(server.records(identity), "join");
  // The attempt answered with 404 leaves no join record, so the single one is that of the older
  // path.
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["path"], "/signal");
  EXPECT_EQ(std::string(joins[0]["query"]).find("offer="), std::string::npos);
  close(*c);

  // Without the single-peer-connection request only the older path is tried.
  server.post("/path_404", {{"path", "/signal/v2"}, {"enabled", false}});
  SignalOptions o;
  // The newer path answers again at this point, so ending up on the older one is due to this
  // option and not to a fallback.
  o.single_pc = false;
  auto d = join(o);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->client->single_pc_mode());
  close(*d);
}

TEST_F(SignalClientTest, TokenRefusalsAreToldApartFromOtherFailures) {
  ASSERT_TRUE(server.ok());
  struct Case {
    int status;
    bool token_refused;
  } cases[] = {{401, true}, {403, true}, {500, false}};
  for (auto& k : cases) {
    // The refusal holds for one join, so it is set again for each case.
    server.post("/refuse_next_join", {{"status", k.status}});
    auto c = join();
    ASSERT_FALSE(c) << k.status;
    // All three answers have the same kind; the status is what makes 401 and 403 a token refusal
    // and 500 not.
    EXPECT_EQ(c.error().kind, SignalError::Kind::Refused);
    EXPECT_EQ(c.error().http_status, k.status);
    EXPECT_EQ(c.error().token_refused(), k.token_refused) << k.status;
  }
  auto bad = join({}, "not-a-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().token_refused());
  // Error texts get printed, as the assertions here do, so the token must not appear in them.
  EXPECT_EQ(bad.error().text().find("not-a-token"), std::string::npos);
}

TEST_F(SignalClientTest, UntrustedCertificateAndWrongHostNameFail) {
  ASSERT_TRUE(server.ok());
  auto token = server.mint(room, identity);
  // Calls connect directly because join() would add the CA. The failure is of kind Connect, not
  // Refused: it comes before any HTTP answer.
  auto untrusted = block(SignalClient::connect(pool.get_executor(), server.url(), token, {}, {}));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, SignalError::Kind::Connect);

  // The certificate names "localhost" and 127.0.0.1: both forms of the address pass.
  auto by_name = block(SignalClient::connect(
      pool.get_executor(), "wss://localhost:" + std::to_string(server.signal_port()), token, {}, env()));
  ASSERT_TRUE(by_name) << by_name.error().text();
  block(by_name->client->close());

  // A certificate for other names fails on either form.
  testkit::MediaServerProcess other({"elsewhere.example"}, {"127.0.0.2"});
  ASSERT_TRUE(other.ok());
  auto token2 = other.mint(room, identity);
  for (std::string url : {"wss://localhost:" + std::to_string(other.signal_port()), other.url()}) {
    // This server's own CA is passed along, so the chain is accepted and the name mismatch is left
    // as the reason to fail.
    auto wrong = block(SignalClient::connect(pool.get_executor(), url, token2, {}, {nullptr, {other.ca_pem()}}));
    ASSERT_FALSE(wrong) << url;
    EXPECT_EQ(wrong.error().kind, SignalError::Kind::Connect) << url;
  }
}

TEST_F(SignalClientTest, EachPathAttemptEndsAtItsTimeLimit) {
  // A server that accepts TCP and never answers the TLS handshake.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below for the URL.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread stall([&] {
    // A blocking accept would not see `stop`, and the join at the end would hang.
    acceptor.non_blocking(true);
    while (!stop) {
      boost::system::error_code ec;
      auto s = acceptor.accept(ec);
      // The sockets are kept open: a closed one would give the client a connection error in place
      // of the silence that this test needs.
      if (!ec) held.push_back(std::move(s));
      std::this_thread::sleep_for(5ms);
    }
  });
  auto clock = std::make_shared<rt::ManualClock>();
  const std::string url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto f =
      asio::co_spawn(pool, SignalClient::connect(pool.get_executor(), url, "t", {}, {clock, {}}), asio::use_future);
  // The clock may move only after the attempt has armed its timer; a timer armed after the move
  // would count its 5 s from the later time.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       clock->pending_timers() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock->pending_timers(), 1u);
  EXPECT_EQ(clock->next_deadline(), clock->now() + 5s);
  clock->advance(4s);
  // 4 s of the 5 s are gone, so the attempt must still be waiting; the next second completes the
  // limit.
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  clock->advance(1s);
  // One 5 s limit is enough for the result. A second attempt on the older path would arm a new
  // timer on the unmoved clock and leave this wait unfinished, so a time-out does not lead to the
  // fallback.
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SignalError::Kind::Timeout);
  stop = true;
  stall.join();
}

TEST_F(SignalClientTest, ResumeHoldsQueuedRequestsUntilCompletedAndWritesNewOnesAtOnce) {
  ASSERT_TRUE(server.ok());
  auto c = join();
  ASSERT_TRUE(c);
  server.post("/drop", {{"identity", identity}});
  // Waiting for the notice makes sure that the client knows of the loss before the next requests
  // are sent; otherwise they might be written to the old connection.
  auto closed = event_where(c->events, [](const SignalEvent& e) { return std::holds_alternative<SignalClosed>(e); });
  ASSERT_TRUE(closed);
  EXPECT_FALSE(c->client->is_connected());

  c->client->send(mute("TR_a"));  // queued: the connection is down
  c->client->send(mute("TR_b"));
  auto rr = block(c->client->resume(pb::RR_SIGNAL_DISCONNECTED));
  ASSERT_TRUE(rr) << rr.error().text();
  EXPECT_TRUE(c->client->is_connected());
  c->client->send(mute("TR_c"));  // after the resume: written at once

  auto mutes = [](const json& recs) {
    std::vector<std::string> sids;
    // The record carries the message as JSON text inside JSON, hence the second parse.
    for (auto& m : of_kind(recs, "mute")) sids.push_back(json::parse(std::string(m["message"]))["mute"]["sid"]);
    return sids;
  };
  auto recs = records_where([&](const json& r) { return !mutes(r).empty(); });
  // TR_a and TR_b were sent earlier but are still held, so TR_c stands alone.
  EXPECT_EQ(mutes(recs), std::vector<std::string>{"TR_c"});
  auto resumes = of_kind(recs, "resume");
  ASSERT_EQ(resumes.size(), 1u);
  // The reason given to resume() travels as its enum number in the query.
  EXPECT_NE(std::string(resumes[0]["query"]).find("reconnect_reason=1"), std::string::npos);

  c->client->resume_completed();
  recs = records_where([&](const json& r) { return mutes(r).size() == 3; });
  // The held requests follow TR_c, in the order in which they were sent.
  EXPECT_EQ(mutes(recs), (std::vector<std::string>{"TR_c", "TR_a", "TR_b"}));
  close(*c);
}

// A link whose writes wait until the test opens the gate: requests pile up in the
// client's writer queue, as they do behind a slow or dying connection.
class GatedLink final : public WsLink {
 public:
  // Wraps the real link and shares its strand, so the client's work stays serialized as it was
  // without the wrapper.
  GatedLink(std::shared_ptr<WsLink> inner, rt::WatchReceiver<bool> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  const asio::strand<asio::any_io_executor>& strand() const override { return inner_->strand(); }
  asio::awaitable<std::expected<void, net::NetError>> open(net::WssAddress a, std::string target,
                                                           std::string token) override {
    return inner_->open(std::move(a), std::move(target), std::move(token));
  }
  asio::awaitable<std::expected<net::WsMessage, net::NetError>> read() override { return inner_->read(); }
  asio::awaitable<std::expected<void, net::NetError>> write(std::string message) override {
    // Only writes wait. Reads, close and abort pass straight through, so the client still notices
    // a dropped connection while one of its writes is held here.
    co_await gate_.wait_for([](bool open) { return open; });
    co_return co_await inner_->write(std::move(message));
  }
  asio::awaitable<void> close() override { return inner_->close(); }
  void abort() override { inner_->abort(); }

 private:
  std::shared_ptr<WsLink> inner_;
  rt::WatchReceiver<bool> gate_;
};

// Requests the writer had not written when the connection was lost (the one being
// written included) are kept, and go out after the resume completes, in order.
TEST_F(SignalClientTest, RequestsALostConnectionHadNotWrittenGoOutAfterTheResume) {
  ASSERT_TRUE(server.ok());
  // Starts open so that the join and the first ping get through.
  auto [gate_tx, gate_rx] = rt::make_watch(true);
  auto e = env();
  bool first_link = true;
  e.wrap_link = [&, gate = gate_rx](std::shared_ptr<WsLink> link) -> std::shared_ptr<WsLink> {
    // std::exchange yields true on the first call alone: the first link gets the gate, and the one
    // made for the resume writes freely.
    if (!std::exchange(first_link, false)) return link;
    return std::make_shared<GatedLink>(std::move(link), gate);
  };
  auto c = join({}, {}, std::move(e));
  ASSERT_TRUE(c) << c.error().text();
  auto mutes = [](const json& recs) {
    std::vector<std::string> sids;
    for (auto& m : of_kind(recs, "mute")) sids.push_back(json::parse(std::string(m["message"]))["mute"]["sid"]);
    return sids;
  };
  // The ping is a write too. Had the gate closed before it, the ping and not TR_a would be the
  // write held at the gate.
  records_where([](const json& r) { return !of_kind(r, "ping").empty(); });  // the first ping went out

  gate_tx.send(false);
  // TR_a is held inside its write and the other two wait behind it in the queue, so both kinds of
  // unwritten request are covered.
  for (const char* sid : {"TR_a", "TR_b", "TR_c"}) c->client->send(mute(sid));
  server.post("/drop", {{"identity", identity}});
  ASSERT_TRUE(event_where(c->events, [](const SignalEvent& ev) { return std::holds_alternative<SignalClosed>(ev); }));
  gate_tx.send(true);             // the held write now fails on the dead link
  c->client->send(mute("TR_d"));  // sent while down: queued after the three

  auto rr = block(c->client->resume(pb::RR_SIGNAL_DISCONNECTED));
  ASSERT_TRUE(rr) << rr.error().text();
  c->client->resume_completed();
  // With >= a duplicate is returned at once and caught by the exact comparison below; with == a
  // fifth record could keep the poll going to its limit.
  auto recs = records_where([&](const json& r) { return mutes(r).size() >= 4; });
  EXPECT_EQ(mutes(recs), (std::vector<std::string>{"TR_a", "TR_b", "TR_c", "TR_d"}));
  close(*c);
}

// A client closed while its connection is being lost (or replaced) retires that
// connection once, whichever thread gets there first.
TEST_F(SignalClientTest, CloseRacingALostConnectionRetiresItOnce) {
  ASSERT_TRUE(server.ok());
  // Which side wins the race differs from run to run, so several rounds are played.
  for (int i = 0; i < 10; ++i) {
    // A new identity for each round, so that the drop concerns this round's client alone.
    identity = random_hex(64);
    auto c = join();
    ASSERT_TRUE(c) << c.error().text();
    std::thread dropper([&] { server.post("/drop", {{"identity", identity}}); });
    close(*c);
    dropper.join();
    EXPECT_FALSE(c->client->is_connected());
    // The drop may land before the close: one notice then, never two, and the
    // stream ends with the close.
    int notices = 0;
    // Reads until the stream ends, so that a second notice arriving late is counted too.
    for (;;) {
      auto ev = next_event(c->events);
      if (!ev) break;
      if (std::holds_alternative<SignalClosed>(*ev)) ++notices;
    }
    EXPECT_LE(notices, 1) << "the lost connection was retired twice";
  }
}

TEST_F(SignalClientTest, ResumeRefusalsCarryTheLeaveRequestOrTheStatus) {
  ASSERT_TRUE(server.ok());
  auto c = join();
  ASSERT_TRUE(c);
  server.post("/refuse_next_join", {{"status", 403}});
  // The first connection is still up; the 403 meets the resume attempt and is classed just as it
  // is for a join.
  auto refused = block(c->client->resume(pb::RR_PUBLISHER_FAILED));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().token_refused());

  server.post("/remove", {{"identity", identity}});  // nothing left to resume
  auto left = block(c->client->resume(pb::RR_SIGNAL_DISCONNECTED));
  ASSERT_FALSE(left);
  // Here the server accepts the connection attempt far enough to answer with a leave request,
  // which the error carries along so that the caller can read the action asked for.
  EXPECT_EQ(left.error().kind, SignalError::Kind::Leave);
  ASSERT_TRUE(left.error().leave);
  EXPECT_EQ(left.error().leave->action, pb::LeaveRequest::RECONNECT);
  close(*c);
}

TEST_F(SignalClientTest, KeepsTheNewestTokenForTheNextConnection) {
  ASSERT_TRUE(server.ok());
  auto c = join();
  ASSERT_TRUE(c);
  const std::string fresh = server.mint(room, identity, "renovado");
  server.post("/send", {{"identity", identity}, {"response", {{"refresh_token", fresh}}}});
  // The token is read only after the event has been delivered, so the test relies on the client
  // storing it before passing the event on.
  auto ev = event_where(c->events, [](const SignalEvent& e) {
    return std::holds_alternative<pb::SignalResponse>(e) && std::get<pb::SignalResponse>(e).has_refresh_token();
  });
  ASSERT_TRUE(ev);
  EXPECT_EQ(c->client->token(), fresh);

  server.post("/send", {{"identity", identity}, {"response", {{"room_moved", {{"token", "movido"}}}}}});
  ASSERT_TRUE(event_where(c->events, [](const SignalEvent& e) {
    return std::holds_alternative<pb::SignalResponse>(e) && std::get<pb::SignalResponse>(e).has_room_moved();
  }));
  EXPECT_EQ(c->client->token(), "movido");
  // The next connection carries it: the server refuses that text as a token.
  auto r = block(c->client->resume(pb::RR_SIGNAL_DISCONNECTED));
  ASSERT_FALSE(r);
  // A resume with the earlier, valid token would not get this 401, so the status proves which
  // token was sent.
  EXPECT_EQ(r.error().http_status, 401);

  close(*c);
}

TEST_F(SignalClientTest, AClosedClientLeavesCleanlyAndPostsNoCloseNotice) {
  ASSERT_TRUE(server.ok());
  auto c = join();
  ASSERT_TRUE(c);
  pb::SignalRequest leave;
  leave.mutable_leave()->set_reason(pb::CLIENT_INITIATED);
  leave.mutable_leave()->set_action(pb::LeaveRequest::DISCONNECT);
  // Sent right before the close: the record below shows that closing does not discard a request
  // already handed over, and the count of 1 that close() adds no leave request of its own.
  c->client->send(leave);
  close(*c);
  EXPECT_FALSE(c->client->is_connected());
  auto recs = records_where([](const json& r) { return !of_kind(r, "leave").empty(); });
  EXPECT_EQ(of_kind(recs, "leave").size(), 1u);
  // The stream ends without a close notice.
  for (;;) {
    auto ev = next_event(c->events);
    if (!ev) break;
    EXPECT_FALSE(std::holds_alternative<SignalClosed>(*ev)) << "close notice after close";
  }
  // next_event() is also empty after 20 s of silence; this check tells the real end of the stream
  // from that.
  EXPECT_TRUE(c->events.senders_gone());
}

TEST_F(SignalClientTest, PingsAtOnceAndEveryIntervalAndGivesUpOnASilentServer) {
  ASSERT_TRUE(server.ok());
  auto clock = std::make_shared<rt::ManualClock>();
  auto c = join({}, {}, env(clock));
  ASSERT_TRUE(c);
  const auto interval = std::chrono::seconds(c->join.ping_interval());
  // With an interval of zero, advancing the clock by it would not move it to the next ping.
  ASSERT_GT(interval.count(), 0);
  auto pings = [](const json& r) { return of_kind(r, "ping").size(); };
  // The manual clock has not moved since the join, so this first ping did not wait for an
  // interval.
  EXPECT_EQ(pings(records_where([&](const json& r) { return pings(r) == 1; })), 1u);
  clock->advance(interval);
  EXPECT_EQ(pings(records_where([&](const json& r) { return pings(r) == 2; })), 2u);
  // Both pings' answers are in before the clock jumps: an answer arriving after the jump
  // would count as heard at its end, and the silence would never reach the time-out.
  auto pong = [](const SignalEvent& e) {
    const auto* r = std::get_if<pb::SignalResponse>(&e);
    // A close notice gives a null pointer here and counts as no answer.
    return r && r->has_pong_resp();
  };
  ASSERT_TRUE(event_where(c->events, pong));
  // Each call consumes the answer it finds, so the second one waits for the second ping's answer.
  ASSERT_TRUE(event_where(c->events, pong));

  // Nothing heard for longer than the ping timeout (as the clock sees it): the connection
  // is given up and reported.
  clock->advance(std::chrono::seconds(c->join.ping_timeout()) + interval);
  // The clock has jumped by the time-out plus one interval, so the silence is past the limit with
  // a whole ping interval to spare.
  auto closed = event_where(c->events, [](const SignalEvent& e) { return std::holds_alternative<SignalClosed>(e); });
  ASSERT_TRUE(closed);
  EXPECT_NE(std::get<SignalClosed>(*closed).reason.find("ping timeout"), std::string::npos);
  close(*c);
}

// Needs no server or fixture, since describe() works on the message alone.
TEST(SignalDebugText, HidesTokensCredentialsAndDescriptions) {
  pb::SignalRequest offer;
  offer.mutable_offer()->set_type("offer");
  offer.mutable_offer()->set_sdp("v=0 a=ice-pwd:secreto");
  pb::SignalResponse join;
  auto* ice = join.mutable_join()->add_ice_servers();
  ice->add_urls("turn:turn.example:3478");
  ice->set_username("usuario-turn");
  ice->set_credential("clave-turn");
  pb::SignalResponse refresh;
  refresh.set_refresh_token("eyJ.token");
  pb::SignalResponse moved;
  moved.mutable_room_moved()->set_token("eyJ.movido");

  const std::string texts[] = {describe(offer), describe(join), describe(refresh), describe(moved)};
  for (const auto& t : texts) {
    // "eyJ" begins both token texts, so one search covers the refreshed token and the one from the
    // room move.
    for (const char* secret : {"secreto", "usuario-turn", "clave-turn", "eyJ"})
      EXPECT_EQ(t.find(secret), std::string::npos) << t;
    // The mark must be there as well, so that a reader of the log sees that a value was hidden.
    EXPECT_NE(t.find(log::kRedacted), std::string::npos) << t;
  }
  // What isn't secret has to stay readable: the kind of description and the address of the ICE
  // server.
  EXPECT_NE(texts[0].find("offer"), std::string::npos);
  EXPECT_NE(texts[1].find("turn:turn.example:3478"), std::string::npos);
}

}  // namespace
}  // namespace vokari::rtc_engine
