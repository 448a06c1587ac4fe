// The engine task on the manual clock: one handler at a time, in arrival order, and one
// complaint about a handler that runs past the watchdog.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "rtc_engine/engine.h"
#include "tests/support/log_capture.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string l) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(l));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

SessionEvent room_update(std::string name) {
  event::RoomUpdate u;
  u.room.set_name(std::move(name));
  return u;
}

SessionEnvironment on_clock(std::shared_ptr<rt::ManualClock> clock) {
  SessionEnvironment env;
  env.clock = std::move(clock);
  return env;
}

// An engine on a pool of three threads and the manual clock, with a journal for the
// handlers and a release for the handler that is held.
class EngineTask : public ::testing::Test {
 protected:
  asio::thread_pool pool{3};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::pair<rt::QueueSender<EngineEvent>, rt::QueueReceiver<EngineEvent>> engine_queue = rt::make_queue<EngineEvent>();
  std::shared_ptr<RtcEngine> engine =
      std::make_shared<RtcEngine>(EngineOptions{}, on_clock(clock), pool.get_executor(), engine_queue.first, nullptr);
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::pair<rt::OneshotSender<std::monostate>, rt::OneshotReceiver<std::monostate>> held =
      rt::make_oneshot<std::monostate>();
  rt::OneshotSender<std::monostate>& release_tx = held.first;
  std::shared_ptr<rt::OneshotReceiver<std::monostate>> release =
      std::make_shared<rt::OneshotReceiver<std::monostate>>(std::move(held.second));
};

TEST_F(EngineTask, HandlesOneEventAtATimeInOrderAndComplainsOnceAboutASlowHandler) {
  ::vokari::testkit::LogCapture log("rtc.engine");
  SessionEventHandler handler = [journal = journal, release = release](std::shared_ptr<RtcEngine>,
                                                                       SessionEvent e) -> asio::awaitable<void> {
    const std::string name = std::get<event::RoomUpdate>(e).room.name();
    journal->add("start " + name);
    if (name == "a") (void)co_await rt::wait(*release);
    journal->add("end " + name);
  };
  auto [session_tx, session_rx] = rt::make_queue<SessionEvent>();
  auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
  auto task = rt::spawn(pool.get_executor(),
                        rtc_engine_task(engine, std::move(session_rx), std::move(stop_rx), handler), "engine task");
  for (const char* n : {"a", "b", "c"}) session_tx.send(room_update(n));

  ASSERT_TRUE(eventually([&] { return journal->get().size() == 1 && clock->pending_timers() == 1; }));
  clock->advance(25s);
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : log.lines())
      if (l.starts_with("session_event is taking too much time: RoomUpdate")) return true;
    return false;
  }));
  // A second complaint would come from a timer armed before the line was written: this
  // fires it, and the count below, taken once the loop has gone past "a", sees it.
  clock->advance(25s);
  EXPECT_EQ(journal->get(), std::vector<std::string>{"start a"});

  release_tx.send({});
  ASSERT_TRUE(eventually([&] { return journal->get().size() == 6; }));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  long slow = 0;
  for (const auto& l : log.lines()) slow += l.starts_with("session_event is taking too much time: ");
  EXPECT_EQ(slow, 1);

  // Dropping the stop signal's sender ends the task.
  stop_tx = {};
  auto f = asio::co_spawn(pool, task.join(), asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().has_value());
  EXPECT_EQ(log.count("engine task closed"), 1);
  pool.join();
}

// What the task passes on itself keeps its place among the events that need a handler:
// it waits for the handler before it, and the one after it waits for it.
TEST_F(EngineTask, EventsPassedOnByTheTaskItselfKeepTheirOrder) {
  SessionEventHandler handler = [journal = journal, release = release](std::shared_ptr<RtcEngine>,
                                                                       SessionEvent e) -> asio::awaitable<void> {
    const std::string name = std::get<event::RoomUpdate>(e).room.name();
    if (name == "a") (void)co_await rt::wait(*release);
    journal->add("handled " + name);
  };
  SessionEventPassOn pass_on = [journal = journal](RtcEngine&, SessionEvent e) -> std::optional<SessionEvent> {
    const std::string name = std::get<event::RoomUpdate>(e).room.name();
    if (name != "b") return e;
    journal->add("passed on " + name);
    return std::nullopt;
  };
  auto [session_tx, session_rx] = rt::make_queue<SessionEvent>();
  auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
  auto task =
      rt::spawn(pool.get_executor(),
                rtc_engine_task(engine, std::move(session_rx), std::move(stop_rx), handler, pass_on), "engine task");
  for (const char* n : {"a", "b", "c"}) session_tx.send(room_update(n));
  // "b" passed on before "a" ended would stand first in the journal checked below.
  EXPECT_TRUE(journal->get().empty());
  release_tx.send({});
  ASSERT_TRUE(eventually([&] { return journal->get().size() == 3; }));
  EXPECT_EQ(journal->get(), (std::vector<std::string>{"handled a", "passed on b", "handled c"}));

  stop_tx = {};
  auto f = asio::co_spawn(pool, task.join(), asio::use_future);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  pool.join();
}

}  // namespace
}  // namespace vokari::rtc_engine
