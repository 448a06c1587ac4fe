// The engine's operations aborted at each of their waits, on one thread and the manual
// clock: an aborted wait leaves no mark, lock, request or running attempt behind, and an
// aborted close still leaves the server's room, once per session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rtc_engine/engine.h"
#include "tests/rtc_engine/test_session.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class AbortedEngineWaits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    auto session = testkit::recording_session(io_.get_executor(), clock_,
                                              [this](pb::SignalRequest r) { requests_.push_back(std::move(r)); });
    ASSERT_TRUE(session);
    SessionEnvironment env;
    env.clock = clock_;
    auto [tx, rx] = rt::make_queue<EngineEvent>();
    events_ = std::move(rx);
    engine_ = std::make_shared<RtcEngine>(EngineOptions{}, std::move(env), io_.get_executor(), std::move(tx),
                                          std::move(session));
  }

  void TearDown() override {
    engine_->read_state([](const EngineState& s) { return s.session; })->shared()->publisher->close();
    engine_.reset();
    settle();
  }

  void settle() {
    io_.restart();
    io_.poll();
  }

  // Acknowledges every event waiting; their names.
  std::vector<std::string> take_events() {
    std::vector<std::string> names;
    while (auto item = events_.try_take()) {
      if (!*item) break;
      std::visit(
          [](auto& v) {
            if constexpr (requires { v.tx; }) v.tx.send({});
          },
          **item);
      const std::string text = debug_string(**item);
      names.push_back(text.substr(0, text.find_first_of(" ({")));
    }
    return names;
  }

  bool reconnecting() const {
    return engine_->read_state([](const EngineState& s) { return s.reconnecting; });
  }

  asio::io_context io_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<RtcEngine> engine_;
  rt::QueueReceiver<EngineEvent> events_;
  std::vector<pb::SignalRequest> requests_;
  // What holds an operation at the reconnect lock.
  std::optional<rt::RwLockGuard> held_lock_;
};

TEST_F(AbortedEngineWaits, LeaveNothingPending) {
  // How a reconnection run starts: the mark first, then the task (engine_mark_and_wake).
  auto start_run = [this] {
    engine_->write_state([](EngineState& s) { s.reconnecting = true; });
    return rt::spawn(io_.get_executor(), reconnect_task(engine_), "reconnect task");
  };
  struct Case {
    const char* wait;
    std::function<void()> hold;  // puts the operation's wait in place
    std::function<rt::JoinHandle<void>()> start;
  };
  const Case cases[] = {
      {"reconnection, at the reconnect lock", [this] { held_lock_ = engine_->reconnect_lock.try_read(); }, start_run},
      // The run's first stage event waits in the queue for the room's acknowledgement.
      {"reconnection, at its first stage event", [] {}, start_run},
      {"current session, at the reconnect lock", [this] { held_lock_ = engine_->reconnect_lock.try_write(); },
       [this] {
         return rt::spawn(
             io_.get_executor(),
             [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
               (void)co_await engine_current_session(*e);
             }(engine_),
             "current session");
       }},
      {"request, at the reconnect lock", [this] { held_lock_ = engine_->reconnect_lock.try_write(); },
       [this] {
         return rt::spawn(
             io_.get_executor(),
             [](std::shared_ptr<RtcEngine> e) -> asio::awaitable<void> {
               pb::SignalRequest request;
               request.mutable_leave();
               (void)co_await engine_send_request(*e, std::move(request));
             }(engine_),
             "request");
       }},
      {"negotiation request, at the reconnect lock", [this] { held_lock_ = engine_->reconnect_lock.try_write(); },
       [this] { return rt::spawn(io_.get_executor(), engine_publisher_negotiation(engine_), "negotiation"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait);
    c.hold();
    auto task = c.start();
    settle();
    ASSERT_FALSE(task.finished());
    task.abort();
    settle();
    ASSERT_TRUE(task.finished());
    held_lock_.reset();
    settle();

    EXPECT_FALSE(reconnecting()) << "a later close could start no reconnection";
    EXPECT_TRUE(engine_->reconnect_lock.try_write().has_value());
    EXPECT_TRUE(requests_.empty());
    // Nothing of the operation runs on: whatever it announced is answered, the clock runs
    // past every back-off, and no further event comes.
    take_events();
    for (int i = 0; i < 20; ++i) {
      clock_->advance(10s);
      settle();
    }
    EXPECT_EQ(take_events(), std::vector<std::string>{});
    EXPECT_EQ(clock_->pending_timers(), 0u);
  }
}

// The engine's close aborted at each of its waits: every session it was closing ends
// closed and has sent its leave, once; a second close sends no second leave, reports
// Disconnected and joins the engine task the first one handed back.
TEST_F(AbortedEngineWaits, AnAbortedCloseStillLeavesOncePerSession) {
  // A task that ends only when its gate opens (or its gate's sender goes).
  auto held_task = [this](std::vector<rt::OneshotSender<std::monostate>>& gates, const char* name) {
    auto [tx, rx] = rt::make_oneshot<std::monostate>();
    gates.push_back(std::move(tx));
    return rt::spawn(
        io_.get_executor(),
        [](rt::OneshotReceiver<std::monostate> gate) -> asio::awaitable<void> {
          (void)co_await rt::wait(gate);
        }(std::move(rx)),
        name);
  };
  const auto leaves = [](const std::vector<pb::SignalRequest>& sent) {
    return std::ranges::count_if(sent, [](const pb::SignalRequest& r) { return r.has_leave(); });
  };
  enum class Held { JoiningSessionTasks, SessionTasks, EngineTask };
  const std::pair<const char*, Held> cases[] = {
      {"at the joining session's tasks", Held::JoiningSessionTasks},
      {"at the session's tasks", Held::SessionTasks},
      {"at the engine task", Held::EngineTask},
  };
  for (const auto& [wait, held] : cases) {
    SCOPED_TRACE(wait);
    std::vector<rt::OneshotSender<std::monostate>> gates;
    std::vector<pb::SignalRequest> current_sent, joining_sent;
    std::vector<rt::JoinHandle<void>> current_tasks, joining_tasks;
    if (held == Held::SessionTasks) current_tasks.push_back(held_task(gates, "session task"));
    if (held == Held::JoiningSessionTasks) joining_tasks.push_back(held_task(gates, "joining session task"));
    auto current = testkit::recording_session(
        io_.get_executor(), clock_, [&](pb::SignalRequest r) { current_sent.push_back(std::move(r)); },
        std::move(current_tasks));
    auto joining = testkit::recording_session(
        io_.get_executor(), clock_, [&](pb::SignalRequest r) { joining_sent.push_back(std::move(r)); },
        std::move(joining_tasks));
    ASSERT_TRUE(current && joining);
    SessionEnvironment env;
    env.clock = clock_;
    auto [tx, rx] = rt::make_queue<EngineEvent>();
    auto engine =
        std::make_shared<RtcEngine>(EngineOptions{}, std::move(env), io_.get_executor(), std::move(tx), current);
    rtc_engine::EngineTask engine_task;
    engine_task.handle = held == Held::EngineTask
                             ? held_task(gates, "engine task")
                             : rt::spawn(
                                   io_.get_executor(), []() -> asio::awaitable<void> { co_return; }, "engine task");
    engine->write_state([&](EngineState& s) {
      s.engine_task = std::move(engine_task);
      s.joining_session = joining;
    });

    auto close = rt::spawn(io_.get_executor(), engine_close(engine, DisconnectReason::ClientInitiated), "close");
    settle();
    ASSERT_FALSE(close.finished());
    close.abort();
    settle();
    ASSERT_TRUE(close.finished());

    EXPECT_EQ(leaves(current_sent), 1) << "the session did not leave";
    EXPECT_EQ(leaves(joining_sent), 1) << "the joining session did not leave";
    EXPECT_TRUE(current->shared()->closed.load());
    EXPECT_TRUE(joining->shared()->closed.load());
    EXPECT_EQ(current->shared()->publisher->peer_connection().connection_state(), media::PeerConnectionState::Closed);
    std::vector<std::string> reported;
    while (auto item = rx.try_take()) {
      if (!*item) break;
      reported.push_back(debug_string(**item));
    }
    EXPECT_TRUE(reported.empty()) << reported.front();

    // What the abort left running ends; a second close leaves no second time.
    gates.clear();
    auto again = rt::spawn(io_.get_executor(), engine_close(engine, DisconnectReason::ClientInitiated), "close again");
    settle();
    ASSERT_TRUE(again.finished());
    EXPECT_EQ(leaves(current_sent), 1);
    EXPECT_EQ(leaves(joining_sent), 1);
    auto disconnected = rx.try_take();
    ASSERT_TRUE(disconnected && *disconnected);
    EXPECT_TRUE(std::holds_alternative<event::Disconnected>(**disconnected));
    EXPECT_FALSE(engine->read_state([](const EngineState& s) { return s.engine_task.has_value(); }));
    joining->shared()->publisher->close();
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
