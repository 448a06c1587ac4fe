// The transport waits on a manual clock. Connected peer connections come from the
// binding's loopback pair, unconnected ones straight from its factory; the counters and
// flags are set by the tests, as the connection-state handler would.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "rtc_engine/session.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using WaitResult = std::expected<void, EngineError>;

class TransportWaits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new media::testkit::LoopbackPair();
    // In band, so made before the negotiation.
    auto channel = pair_->a.create_data_channel("abierto", {});
    ASSERT_TRUE(channel.has_value());
    open_channel_ = new media::DataChannel(std::move(*channel));
    ASSERT_TRUE(pair_->negotiate());
    ASSERT_TRUE(pair_->wait_connected());
  }
  static void TearDownTestSuite() {
    delete open_channel_;
    open_channel_ = nullptr;
    delete pair_;
    pair_ = nullptr;
  }

  void TearDown() override {
    if (session) session->closed.store(true);
    if (pending.valid()) pending.wait_for(5s);
    for (auto& pc : fresh_) pc.close();
    pool.stop();
    pool.join();
  }

  media::PeerConnection fresh() {
    auto pc = pair_->factory.create_peer_connection(media::testkit::host_only_config());
    EXPECT_TRUE(pc.has_value());
    fresh_.push_back(*pc);
    return std::move(*pc);
  }

  // A session whose publisher and subscriber are connected or not as asked; no
  // subscriber when `subscriber` is empty.
  void make_session(bool single_pc, bool publisher_connected, std::optional<bool> subscriber_connected) {
    session = std::make_shared<SessionShared>();
    session->executor = pool.get_executor();
    session->clock = clock;
    session->single_pc_mode = single_pc;
    session->publisher =
        PeerTransport::create(publisher_connected ? pair_->a : fresh(), TransportTarget::Publisher, single_pc, clock);
    if (subscriber_connected)
      session->subscriber =
          PeerTransport::create(*subscriber_connected ? pair_->b : fresh(), TransportTarget::Subscriber, false, clock);
  }

  void start_wait(rt::Duration settle = 0s, std::optional<TransportSnapshot> snapshot = std::nullopt) {
    pending = asio::co_spawn(pool, wait_pc_connection(session, settle, snapshot), asio::use_future);
  }

  // The wait's result once it has one within `real` time; empty otherwise.
  std::optional<WaitResult> result(std::chrono::milliseconds real = 5s) {
    if (pending.wait_for(real) != std::future_status::ready) return std::nullopt;
    return pending.get();
  }

  // Moves the clock forward in polling steps, each once the wait has armed its timers.
  void advance(rt::Duration total, rt::Duration step = 50ms) {
    for (rt::Duration done{}; done < total; done += step) {
      if (pending.wait_for(0s) == std::future_status::ready) return;
      for (auto end = std::chrono::steady_clock::now() + 5s;
           clock->pending_timers() < 2 && std::chrono::steady_clock::now() < end;) {
        if (pending.wait_for(1ms) == std::future_status::ready) return;
      }
      clock->advance(std::min(step, total - done));
    }
  }

  // Closes the session while the wait runs; the wait ends with "closed" at its next check.
  void close_during_wait() {
    advance(500ms);
    session->closed.store(true);
    advance(50ms);
    auto r = result();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().to_string(), "connection error: closed");
  }

  static std::string error_text(const std::optional<WaitResult>& r) {
    if (!r) return "(still waiting)";
    return *r ? "(success)" : r->error().to_string();
  }

  static inline media::testkit::LoopbackPair* pair_ = nullptr;
  static inline media::DataChannel* open_channel_ = nullptr;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  asio::thread_pool pool{2};
  std::shared_ptr<SessionShared> session;
  std::future<WaitResult> pending;

 private:
  std::vector<media::PeerConnection> fresh_;
};

TEST_F(TransportWaits, WaitsForTheTransportsThatMatterForTheSession) {
  struct Case {
    const char* name;
    bool single_pc;
    std::optional<bool> subscriber;  // connected; empty: no subscriber
    bool publisher;                  // connected
    bool subscriber_primary;
    bool negotiation_requested;
    bool ready;
  };
  const Case cases[] = {
      {"subscriber primary, nothing published", false, true, false, true, false, true},
      {"subscriber primary, subscriber not up", false, false, true, true, false, false},
      {"subscriber primary, publisher asked for and down", false, true, false, true, true, false},
      {"publisher primary, publisher up", false, false, true, false, true, true},
      {"publisher primary, publisher down", false, true, false, false, true, false},
      {"single peer connection up", true, std::nullopt, true, false, true, true},
      {"single peer connection down, nothing published", true, std::nullopt, false, false, false, false},
      {"older path without subscriber", false, std::nullopt, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_session(c.single_pc, c.publisher, c.subscriber);
    session->subscriber_primary = c.subscriber_primary;
    session->negotiation_requested.store(c.negotiation_requested);
    start_wait();
    if (c.ready) {
      auto r = result();
      ASSERT_TRUE(r && *r) << error_text(r);
      continue;
    }
    advance(15s - 50ms);
    EXPECT_FALSE(result(20ms)) << "finished before its limit";
    advance(50ms);
    auto r = result();
    ASSERT_TRUE(r && !*r) << error_text(r);
    EXPECT_EQ(r->error().to_string(), "connection error: wait_pc_connection timed out");
  }
}

TEST_F(TransportWaits, SnapshotCountsANewConnectionAtOnceAndAnUnchangedOneAfterTheSettleTime) {
  // Connected throughout, no change counted since the snapshot: only after 3 s.
  make_session(true, true, std::nullopt);
  session->publisher->connected_count.store(1);
  start_wait(3s, transport_snapshot(*session));
  advance(3s - 50ms);
  EXPECT_FALSE(result(20ms));
  advance(50ms);
  auto r = result();
  ASSERT_TRUE(r && *r) << error_text(r);

  // Connected again since the snapshot: at once.
  make_session(true, true, std::nullopt);
  auto snapshot = transport_snapshot(*session);
  session->publisher->connected_count.store(snapshot.publisher_connected + 1);
  start_wait(3s, snapshot);
  r = result();
  ASSERT_TRUE(r && *r) << error_text(r);

  // Left the connected state since the snapshot and not back through Connected: never,
  // even though the state reads Connected and the settle time passed.
  make_session(true, true, std::nullopt);
  snapshot = transport_snapshot(*session);
  session->publisher->other_state_count.store(snapshot.publisher_other + 2);
  start_wait(3s, snapshot);
  advance(15s - 50ms);
  EXPECT_FALSE(result(20ms));
  advance(50ms);
  r = result();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "connection error: wait_pc_connection timed out");
}

TEST_F(TransportWaits, StateChangeWakesTheWaitBeforeThePollingPause) {
  make_session(true, true, std::nullopt);
  auto snapshot = transport_snapshot(*session);
  session->publisher->other_state_count.store(snapshot.publisher_other + 1);
  start_wait(0s, snapshot);
  EXPECT_FALSE(result(50ms));
  // As the connection-state handler does: count, then wake. The clock stays where it is.
  session->publisher->connected_count.fetch_add(1);
  session->connection_changed.notify_all();
  auto r = result();
  ASSERT_TRUE(r && *r) << error_text(r);
}

TEST_F(TransportWaits, ClosedSessionEndsTheWaitWithClosed) {
  make_session(true, false, std::nullopt);
  session->negotiation_requested.store(true);
  start_wait();
  close_during_wait();
}

class PublisherWait : public TransportWaits {
 protected:
  // A channel on a connection that never connects.
  media::DataChannel never_open_channel() {
    auto channel = fresh().create_data_channel("nunca", {});
    EXPECT_TRUE(channel.has_value());
    return channel ? std::move(*channel) : media::DataChannel{};
  }

  void start_ensure(media::DataChannel channel) {
    pending = asio::co_spawn(pool, ensure_publisher_connected(session, std::move(channel)), asio::use_future);
  }
};

TEST_F(PublisherWait, OpenChannelSucceedsAtOnceAndAsksForANegotiation) {
  auto* channel = open_channel_;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       channel->state() != media::DataChannelState::Open && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(channel->state(), media::DataChannelState::Open);
  // The publisher itself is not connected.
  make_session(false, false, true);
  start_ensure(*channel);
  auto r = result();
  ASSERT_TRUE(r && *r) << error_text(r);
  EXPECT_TRUE(session->negotiation_requested.load());
}

TEST_F(PublisherWait, ChannelThatNeverOpensTimesOutWithAnErrorLine) {
  testkit::LogCapture log("rtc.session");
  make_session(true, true, std::nullopt);
  session->negotiation_requested.store(true);
  start_ensure(never_open_channel());
  advance(15s - 50ms);
  EXPECT_FALSE(result(20ms));
  advance(50ms);
  auto r = result();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().to_string(), "connection error: could not establish publisher connection: timeout");
  EXPECT_EQ(log.count("connection error: could not establish publisher connection: timeout"), 1);
}

TEST_F(PublisherWait, ClosedSessionEndsTheWaitWithClosed) {
  make_session(true, true, std::nullopt);
  session->negotiation_requested.store(true);
  start_ensure(never_open_channel());
  close_during_wait();
}

}  // namespace
}  // namespace vokari::rtc_engine
