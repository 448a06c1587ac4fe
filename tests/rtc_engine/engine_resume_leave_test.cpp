// A server's leave request asking for a full reconnection that reaches the engine while a
// resume is under way, delivered at each of the resume's waits for the room, on one thread
// and the manual clock. The resume itself goes through the Go test media server (its
// signalling only): the session records its requests, and its transports count as connected
// (two peer connections, none asked to negotiate, the subscriber not the primary one).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc_engine/engine.h"
#include "tests/rtc_engine/test_session.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LeaveDuringResume : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    if (engine_) {
      spawn_and_run(engine_close(engine_, DisconnectReason::ClientInitiated));
      for (auto& h : engine_->take_tasks()) spawn_and_run(h.join());
    }
    engine_.reset();
    signal_events_.reset();
    pump_until([] { return false; }, 50ms);
  }

  // Runs the thread's executor until `done` holds or `limit` has passed (the server's
  // answers come over loopback); true when it holds.
  template <class Pred>
  bool pump_until(Pred done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.restart();
      if (io_.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  template <class T>
  T spawn_and_run(asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); }));
    return std::move(*out);
  }
  void spawn_and_run(asio::awaitable<void> a) {
    bool done = false;
    asio::co_spawn(io_, std::move(a), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; }));
  }

  // An engine over a recording session whose signalling client has joined the server's room.
  void start_engine() {
    SignalEnvironment signal_env{clock_, {server_.ca_pem()}};
    SignalOptions signal_options;
    signal_options.single_pc = false;
    auto joined = spawn_and_run(
        SignalClient::connect(io_.get_executor(), server_.url(), server_.mint(room_, me_), signal_options, signal_env));
    ASSERT_TRUE(joined.has_value()) << joined.error().text();
    signal_events_ = std::move(joined->events);

    auto session = testkit::recording_session(io_.get_executor(), clock_,
                                              [this](pb::SignalRequest r) { requests_.push_back(std::move(r)); });
    ASSERT_TRUE(session);
    const auto& shared = session->shared();
    auto runtime = media::media_runtime_instance();
    auto pc = runtime->factory().create_peer_connection(media::testkit::host_only_config());
    ASSERT_TRUE(pc.has_value());
    shared->subscriber = PeerTransport::create(std::move(*pc), TransportTarget::Subscriber, false, clock_);
    shared->signal_client = joined->client;

    EngineOptions options;
    options.single_pc_mode = false;
    options.rtc_configuration = media::testkit::host_only_config();
    SessionEnvironment env;
    env.clock = clock_;
    env.signal = signal_env;
    auto [tx, rx] = rt::make_queue<EngineEvent>();
    events_ = std::move(rx);
    engine_ = std::make_shared<RtcEngine>(std::move(options), std::move(env), io_.get_executor(), std::move(tx),
                                          std::move(session));
    auto [session_tx, session_rx] = rt::make_queue<SessionEvent>();
    session_events_ = std::move(session_tx);
    EngineTask task = start_engine_task(engine_, std::move(session_rx));
    engine_->write_state([&](EngineState& s) { s.engine_task = std::move(task); });
  }

  // Reads the room's events until one named `name` (acknowledging every other one);
  // that one's acknowledgement is handed back unsent. Stops early, with nothing, once no
  // reconnection run is marked.
  std::optional<AckSender> until_event(std::string_view name) {
    std::optional<AckSender> held;
    pump_until([&] {
      if (!engine_->read_state([](const EngineState& s) { return s.reconnecting; })) return true;
      while (auto item = events_.try_take()) {
        if (!*item) return true;
        const std::string text = debug_string(**item);
        names_.push_back(text.substr(0, text.find_first_of(" ({")));
        AckSender tx;
        std::visit(
            [&](auto& v) {
              if constexpr (requires { v.tx; }) tx = std::move(v.tx);
            },
            **item);
        if (names_.back() == name) {
          held = std::move(tx);
          return true;
        }
        tx.send({});
      }
      return false;
    });
    return held;
  }

  // What the session's signal handler emits for the server's leave request (StateMismatch,
  // reconnect).
  void deliver_leave() {
    pb::LeaveRequest leave;
    leave.set_reason(pb::STATE_MISMATCH);
    leave.set_action(pb::LeaveRequest::RECONNECT);
    leave.set_can_reconnect(true);
    session_events_.send(close_for_leave(leave));
    // Handled once the run has been told to go on with restarts.
    ASSERT_TRUE(pump_until([&] { return engine_->read_state([](const EngineState& s) { return s.full_reconnect; }); }));
  }

  asio::io_context io_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  ::vokari::testkit::MediaServerProcess server_;
  std::string room_ = "sala-" + ::vokari::testkit::random_hex(8);
  std::string me_ = ::vokari::testkit::random_hex(64);
  std::shared_ptr<RtcEngine> engine_;
  rt::QueueReceiver<EngineEvent> events_;
  rt::QueueSender<SessionEvent> session_events_;
  rt::QueueReceiver<SignalEvent> signal_events_;
  std::vector<pb::SignalRequest> requests_;
  std::vector<std::string> names_;
};

TEST_F(LeaveDuringResume, IsFollowedByARestartAtEveryWaitOfTheResume) {
  ASSERT_TRUE(server_.ok());
  // Each stage event of the resume waits for the room; the leave comes while it waits.
  for (const char* wait : {"Resuming", "SignalResumed", "Resumed"}) {
    SCOPED_TRACE(wait);
    start_engine();
    ASSERT_TRUE(engine_);
    engine_mark_and_wake(engine_, false, false, DisconnectReason::UnknownReason, ReconnectReason::RrSignalDisconnected);

    std::optional<AckSender> held = until_event(wait);
    ASSERT_TRUE(held);
    deliver_leave();
    held->send({});
    const std::optional<AckSender> restarting = until_event("Restarting");
    EXPECT_TRUE(restarting) << "the resume was taken as the end of the run";
    EXPECT_EQ(names_,
              (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed", "Restarting"}));
    EXPECT_TRUE(engine_->read_state([](const EngineState& s) { return s.reconnecting; }));

    TearDown();
    names_.clear();
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
