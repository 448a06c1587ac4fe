// Reconnection runs on the manual clock, over a session that cannot be resumed (it has no
// signalling client) and an address where no server listens, so every attempt fails: the
// back-off bounds, giving up after ten attempts, the retry-now permit, and a close during
// a back-off.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <thread>

#include "tests/support/eventually.h"
#include "rtc_engine/engine.h"
#include "tests/rtc_engine/run_on.h"
#include "tests/support/log_capture.h"
#include "tests/rtc_engine/test_session.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(ReconnectBackoff, CapsDoubleFromThreeHundredMillisecondsUpToSevenSeconds) {
  const rt::WallTime epoch{};
  // The wait is the wall clock's sub-second nanoseconds modulo (cap + 1), in milliseconds:
  // `cap` nanoseconds past a whole second give the largest wait, `cap + 1` give none.
  struct Case {
    std::uint32_t attempt;
    std::int64_t cap_ms;
  };
  for (const Case c : {Case{0, 300}, Case{1, 300}, Case{2, 600}, Case{3, 1200}, Case{4, 2400}, Case{5, 4800},
                       Case{6, 7000}, Case{10, 7000}, Case{64, 7000}, Case{4'000'000'000u, 7000}}) {
    SCOPED_TRACE(c.attempt);
    const rt::WallTime at_cap = epoch + std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(c.cap_ms);
    EXPECT_EQ(reconnect_backoff(c.attempt, at_cap), std::chrono::milliseconds(c.cap_ms));
    EXPECT_EQ(reconnect_backoff(c.attempt, at_cap + 1ns), 0ms);
    EXPECT_LE(reconnect_backoff(c.attempt, epoch + 999'999'999ns), std::chrono::milliseconds(c.cap_ms));
  }
  // Before 1970 the sub-second part counts as 0.
  EXPECT_EQ(reconnect_backoff(3, epoch - 1500ms), 0ms);
}

class FailingReconnect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void SetUp() override {
    auto session = testkit::recording_session(pool_.get_executor(), clock_,
                                              [this](pb::SignalRequest r) { requests_.push_back(std::move(r)); });
    ASSERT_TRUE(session);

    EngineOptions options;
    options.single_pc_mode = false;
    options.signal_options.single_pc = false;
    options.signal_options.connect_timeout = 2s;
    SessionEnvironment env;
    env.clock = clock_;
    auto [tx, rx] = rt::make_queue<EngineEvent>();
    events_ = std::move(rx);
    engine_ = std::make_shared<RtcEngine>(std::move(options), std::move(env), pool_.get_executor(), std::move(tx),
                                          std::move(session));
    auto [session_tx, session_rx] = rt::make_queue<SessionEvent>();
    session_events_ = std::move(session_tx);
    EngineTask task = start_engine_task(engine_, std::move(session_rx));
    engine_->write_state([&](EngineState& s) { s.engine_task = std::move(task); });
  }

  void TearDown() override {
    held_.clear();
    events_.reset();
    if (engine_) {
      run(engine_close(engine_, DisconnectReason::ClientInitiated));
      for (auto& h : engine_->take_tasks()) (void)run(h.join());
    }
    engine_.reset();
    pool_.stop();
    pool_.join();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return testkit::run_on(pool_, std::move(a));
  }

  // The session reports that it cannot go on.
  void close_session(LeaveAction action, bool retry_now = false) {
    session_events_.send(
        event::Close{"test", DisconnectReason::SignalClose, ReconnectReason::RrSignalDisconnected, action, retry_now});
  }

  // Reads events (acknowledging stages unless `hold`), and moves the clock to each timer
  // due, until `name` comes. The clock moves only while no event is waiting.
  bool until(std::string_view name, bool hold = false, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto item = events_.try_take()) {
        if (!*item) return false;
        EngineEvent e = std::move(**item);
        std::string text = debug_string(e);
        std::string n = text.substr(0, text.find_first_of(" ({"));
        std::visit(
            [&](auto& v) {
              if constexpr (requires { v.tx; }) {
                if (hold)
                  held_.push_back(std::move(v.tx));
                else
                  v.tx.send({});
              }
            },
            e);
        if (auto* d = std::get_if<event::Disconnected>(&e)) disconnected_.push_back(d->reason);
        names_.push_back(n);
        if (n == name) return true;
        continue;
      }
      if (advance_clock && may_advance_()) {
        if (auto next = clock_->next_deadline()) {
          const auto step = std::max(rt::Duration::zero(), *next - clock_->now());
          waited_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(step));
          clock_->advance(step);
          continue;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Until `n` lines equal to `line` (or starting with it) have been logged.
  static bool eventually_logged(const ::vokari::testkit::LogCapture& log, std::string_view line, long n,
                                bool prefix = false) {
    return ::vokari::testkit::eventually(
        [&] {
          long found = 0;
          for (const auto& l : log.lines()) found += prefix ? l.starts_with(line) : l == line;
          return found >= n;
        },
        20s);
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>(
      rt::WallTime(std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789)));
  std::shared_ptr<RtcEngine> engine_;
  rt::QueueReceiver<EngineEvent> events_;
  rt::QueueSender<SessionEvent> session_events_;
  std::vector<pb::SignalRequest> requests_;
  std::vector<std::string> names_;
  std::vector<DisconnectReason> disconnected_;
  std::vector<std::chrono::milliseconds> waited_;
  std::vector<AckSender> held_;
  bool advance_clock = true;
  // Whether the clock may move to the next deadline now; a test narrows it to the timers it means.
  std::function<bool()> may_advance_ = [] { return true; };
};

TEST_F(FailingReconnect, GivesUpAfterTenAttemptsAndClosesWithTheStoredReason) {
  ::vokari::testkit::LogCapture log("rtc.engine");
  // Only back-offs move the clock: each follows a failed attempt's line. A slow machine can
  // show an attempt's own time-out as the next deadline before the attempt fails; moving the
  // clock there would count a wait that is no back-off.
  // The event handler's own watchdog (ten seconds) can also be the next deadline just after
  // the first attempt fails, before the back-off is armed; no back-off is longer than 7 s.
  may_advance_ = [&] {
    long failed = 0;
    for (const auto& l : log.lines())
      failed += l.starts_with("resuming connection failed: ") || l.starts_with("restarting connection failed: ");
    const auto next = clock_->next_deadline();
    return failed > static_cast<long>(waited_.size()) && next &&
           *next - clock_->now() <= std::chrono::milliseconds(7000);
  };
  close_session(LeaveAction::Resume);
  ASSERT_TRUE(until("Disconnected"));
  for (auto& h : engine_->take_tasks()) (void)run(h.join());

  EXPECT_EQ(names_, (std::vector<std::string>{"Resuming", "Restarting", "Disconnected"}));
  EXPECT_EQ(disconnected_, std::vector<DisconnectReason>{DisconnectReason::SignalClose});
  EXPECT_EQ(log.count("resuming connection... attempt: 1"), 1);
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(log.count("restarting connection... attempt: " + std::to_string(i)), 1);
  EXPECT_EQ(log.count("restarting connection... attempt: 11"), 0);
  EXPECT_EQ(log.count("failed to reconnect to the rarizur room"), 1);

  // Ten back-offs, each within its attempt's cap; none before the first attempt.
  const std::vector<std::int64_t> caps{300, 600, 1200, 2400, 4800, 7000, 7000, 7000, 7000, 7000};
  ASSERT_EQ(waited_.size(), caps.size());
  // Drawn from the manual wall clock, which each wait moves on.
  EXPECT_EQ(waited_, (std::vector<std::chrono::milliseconds>{134ms, 409ms, 271ms, 745ms, 4241ms, 3886ms, 1169ms, 4030ms,
                                                             6582ms, 6451ms}));
  std::chrono::milliseconds total{0};
  for (std::size_t i = 0; i < waited_.size(); ++i) {
    EXPECT_LE(waited_[i].count(), caps[i]) << i;
    total += waited_[i];
  }
  EXPECT_LE(total, 44'300ms);
  // The old session was closed once, with one leave of its own.
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].leave().reason(), pb::CLIENT_INITIATED);
  EXPECT_TRUE(engine_->read_state([](const EngineState& s) { return s.closed && !s.reconnecting; }));
}

TEST_F(FailingReconnect, RetryNowStoresOnePermitThatEndsOneBackoff) {
  ::vokari::testkit::LogCapture log("rtc.engine");
  close_session(LeaveAction::Resume);
  ASSERT_TRUE(until("Resuming", /*hold=*/true));
  // Two more closes while the run waits for the room: one permit, and restarts from now on.
  close_session(LeaveAction::Resume, true);
  close_session(LeaveAction::Resume, true);
  ASSERT_TRUE(eventually_logged(log, "received session close: test SignalClose Resume", 3));
  for (int i = 0; i < 1000 && !engine_->retry_now_notifier.has_permit(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(engine_->retry_now_notifier.has_permit());
  advance_clock = false;
  held_.clear();  // the room dropped the acknowledgement: the run goes on
  // The first back-off ends on the permit, without the clock; the second waits for it.
  ASSERT_TRUE(until("Restarting"));
  ASSERT_TRUE(eventually_logged(log, "restarting connection failed: ", 1, /*prefix=*/true));
  // The second back-off has armed its timer: a permit left over would end it at once.
  ::vokari::testkit::eventually([&] { return clock_->pending_timers() > 0; }, 20s);
  ASSERT_GT(clock_->pending_timers(), 0u) << "the second back-off never began";
  EXPECT_FALSE(engine_->retry_now_notifier.has_permit());

  // A close of the engine during that back-off ends the run with no second Disconnected.
  // Once the run's tasks are joined, its lines are all written.
  run(engine_close(engine_, DisconnectReason::ClientInitiated));
  for (auto& h : engine_->take_tasks()) (void)run(h.join());
  EXPECT_EQ(log.count("retry_now signalled, skipping reconnect backoff"), 1);
  advance_clock = true;
  until("never-comes", false, 500ms);
  EXPECT_EQ(disconnected_, std::vector<DisconnectReason>{DisconnectReason::ClientInitiated});
  EXPECT_EQ(log.count("restarting connection... attempt: 3"), 0);
  EXPECT_FALSE(engine_->read_state([](const EngineState& s) { return s.reconnecting; }));
}

}  // namespace
}  // namespace vokari::rtc_engine
