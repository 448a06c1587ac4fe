// The session's two event loops on a manual clock, with handlers the tests control: one
// event at a time in arrival order, one watchdog line per slow handler, errors logged and
// the loop going on, close notices of the signalling client, and the ending.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "rtc_engine/session.h"
#include "tests/support/log_capture.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The number rides in the event's `sent` field so that a handler can tell which event it got; here
// it is an identity, not an amount.
RtcEvent numbered(std::uint64_t n) { return rtc_event::DataChannelBufferedAmountChange{n, DataPacketKind::Lossy}; }
// std::get throws on any other alternative, so handlers that call this must be fed events from
// numbered().
std::uint64_t number_of(const RtcEvent& e) { return std::get<rtc_event::DataChannelBufferedAmountChange>(e).sent; }

// The loops run on a real thread pool while their time comes from the manual clock. A test
// therefore polls in real time for what the pool threads do, and moves the clock itself for what a
// timer does.
class SessionTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    session = std::make_shared<SessionShared>();
    session->executor = pool.get_executor();
    session->clock = clock;
    auto [tx, rx] = rt::make_queue<SessionEvent>();
    session->session_events = std::move(tx);
    session_events = std::move(rx);
  }
  // The close signal goes first because the loops wait for it even when their queue has ended; a
  // join without it would run into block()'s limit. The pool stops last, since the joins
  // themselves run on it.
  void TearDown() override {
    close_tx.send(true);
    for (auto& h : handles) block(h.join());
    pool.stop();
    pool.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    auto f = asio::co_spawn(pool, std::move(a), asio::use_future);
    // Measured in real time, so a hang fails the test even while the manual clock stands still.
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no result within 30 s");
    return f.get();
  }

  // Starts rtc_session_task with `handler`; returns the sending end of its queue.
  rt::QueueSender<RtcEvent> start_rtc(RtcHandler handler) {
    auto [tx, rx] = rt::make_queue<RtcEvent>();
    // Each loop subscribes its own receiver, so one send on close_tx reaches all of them.
    handles.push_back(rt::spawn(pool.get_executor(),
                                rtc_session_task(session, std::move(rx), close_tx.subscribe(), std::move(handler))));
    return std::move(tx);
  }
  rt::QueueSender<SignalEvent> start_signal(SignalHandler handler) {
    auto [tx, rx] = rt::make_queue<SignalEvent>();
    handles.push_back(
        rt::spawn(pool.get_executor(), signal_task(session, std::move(rx), close_tx.subscribe(), std::move(handler))));
    return std::move(tx);
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One last look after the limit, so a condition met during the final sleep still counts.
    return pred();
  }

  // Advances the manual clock once the loop has armed its watchdog (or the handler its
  // timer), so that no timer is armed after the move and missed.
  void advance_when_armed(rt::Duration d, std::size_t timers) {
    // A failed assertion leaves just this helper, with the clock unmoved; the calling test goes
    // on.
    ASSERT_TRUE(eventually([&] { return clock->pending_timers() >= timers; }));
    clock->advance(d);
  }

  std::vector<SessionEvent> taken_events() {
    std::vector<SessionEvent> out;
    // Takes what is queued now and waits for nothing, so a caller must first know that the loop is
    // past the point where it emits. The outer optional is empty when there is nothing to take; an
    // empty inner one ends the collection too.
    while (auto item = session_events.try_take()) {
      if (!*item) break;
      out.push_back(std::move(**item));
    }
    return out;
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  asio::thread_pool pool{3};
  std::shared_ptr<SessionShared> session;
  rt::QueueReceiver<SessionEvent> session_events;
  rt::WatchSender<bool> close_tx = rt::make_watch(false).first;
  std::vector<rt::JoinHandle<void>> handles;
  // gtest builds a new fixture object for each test, so the line counts start afresh.
  testkit::LogCapture log{"rtc.session"};
};

TEST_F(SessionTasks, SlowHandlerGetsOneWatchdogLineAndHoldsBackTheNextEvents) {
  std::mutex mutex;
  std::vector<std::uint64_t> started, finished;
  int running = 0, most_running = 0;
  auto tx = start_rtc([&](std::shared_ptr<SessionShared> s, RtcEvent e) -> asio::awaitable<HandlerResult> {
    const auto n = number_of(e);
    {
      // The lock ends with this block, before the sleep: a coroutine may resume on another thread,
      // which must not unlock a mutex it doesn't own, and the test thread needs the mutex while
      // event 1 sleeps.
      std::lock_guard lock(mutex);
      started.push_back(n);
      // Counts this handler before taking the maximum: handlers run one by one leave it at 1, two
      // overlapping ones would make it 2.
      most_running = std::max(most_running, ++running);
    }
    if (n == 1) co_await rt::sleep_for(*s->clock, 25s);
    std::lock_guard lock(mutex);
    finished.push_back(n);
    --running;
    co_return HandlerResult{};
  });
  // Named by its kind only: the loop asks the media library nothing to name an event.
  const std::string slow = "rtc_event is taking too much time: DataChannelBufferedAmountChange";
  tx.send(numbered(1));
  // The handler's 25 s timer and the loop's 10 s watchdog.
  advance_when_armed(9'999ms, 2);
  // Sent while the handler of event 1 still sleeps, so both have to queue behind it.
  tx.send(numbered(2));
  tx.send(numbered(3));
  // The clock fires what is due inside advance(): both timers still pending, so the
  // watchdog has not fired.
  EXPECT_EQ(clock->pending_timers(), 2u) << "the watchdog allows ten seconds";
  EXPECT_EQ(log.count(slow), 0);
  // 9 999 ms + 1 ms is exactly the ten-second limit.
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return log.count(slow) == 1; }));
  {
    std::lock_guard lock(mutex);
    // The watchdog only reports: after its line the slow handler still runs and event 2 has not
    // started.
    EXPECT_EQ(started, std::vector<std::uint64_t>{1});
  }
  // 10 s + 15 s reaches the handler's 25 s timer; events 2 and 3 then pass without a sleep.
  clock->advance(15s);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return finished.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(started, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(finished, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(most_running, 1);
  // The handler took 25 s, more than twice the limit, and still got a single line.
  EXPECT_EQ(log.count(slow), 1);
}

TEST_F(SessionTasks, HandlerErrorIsLoggedAndTheNextEventHandled) {
  std::atomic<int> handled{0};
  auto tx = start_rtc([&](std::shared_ptr<SessionShared>, RtcEvent e) -> asio::awaitable<HandlerResult> {
    ++handled;
    if (number_of(e) == 1) co_return std::unexpected(EngineError::internal("text messages aren't supported"));
    co_return HandlerResult{};
  });
  tx.send(numbered(1));
  tx.send(numbered(2));
  ASSERT_TRUE(eventually([&] { return handled.load() == 2; }));
  // The expected line is the loop's prefix, the error kind and the handler's own text.
  EXPECT_TRUE(eventually(
      [&] { return log.count("failed to handle rtc event: internal error: text messages aren't supported") == 1; }));
  // A handler's error stays in the log; no session event comes of it.
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(SessionTasks, SignalCloseNoticeBecomesACloseEventOnlyWhileTheSessionIsOpen) {
  std::atomic<int> handled{0};
  auto tx = start_signal([&](std::shared_ptr<SessionShared>, pb::SignalResponse) -> asio::awaitable<HandlerResult> {
    ++handled;
    co_return std::unexpected(EngineError::internal("nope"));
  });
  tx.send(SignalClosed{"connection reset"});
  // The loop goes on after a close notice.
  tx.send(pb::SignalResponse{});
  // Events are handled in order, so a handled response proves that the close notice before it has
  // been dealt with, and taken_events() can't come too early. The count of 1 also shows that the
  // notice itself doesn't reach the handler.
  ASSERT_TRUE(eventually([&] { return handled.load() == 1; }));
  auto events = taken_events();
  ASSERT_EQ(events.size(), 1u);
  auto* close = std::get_if<event::Close>(&events[0]);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->source, "signal client closed: connection reset");
  EXPECT_EQ(close->reason, DisconnectReason::UnknownReason);
  EXPECT_EQ(close->reconnect_reason, ReconnectReason::RrSignalDisconnected);
  EXPECT_EQ(close->action, LeaveAction::Resume);
  EXPECT_FALSE(close->retry_now);
  EXPECT_FALSE(session->disconnect_requested.load());
  EXPECT_TRUE(eventually([&] { return log.count("failed to handle signal: internal error: nope") == 1; }));

  // From here on the same kind of notice must leave no event behind.
  session->closed.store(true);
  tx.send(SignalClosed{"again"});
  tx.send(pb::SignalResponse{});
  ASSERT_TRUE(eventually([&] { return handled.load() == 2; }));
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(SessionTasks, CloseSignalEndsBothIdleLoopsAndLaterEventsAreDropped) {
  // Both loops get a copy of the handler, so the counter is shared through a pointer that each
  // copy keeps alive.
  auto handled = std::make_shared<std::atomic<int>>(0);
  auto count = [handled](auto, auto) -> asio::awaitable<HandlerResult> {
    handled->fetch_add(1);
    co_return HandlerResult{};
  };
  auto rtc_tx = start_rtc(count);
  auto signal_tx = start_signal(count);
  // Each loop has taken an event and gone back to waiting.
  ASSERT_TRUE(rtc_tx.send(numbered(7)));
  ASSERT_TRUE(signal_tx.send(pb::SignalResponse{}));
  ASSERT_TRUE(eventually([&] { return handled->load() == 2; })) << handled->load() << " of 2 events handled";
  for (auto& h : handles) EXPECT_FALSE(h.finished());
  close_tx.send(true);
  for (auto& h : handles) EXPECT_TRUE(block(h.join()).has_value());
  // These handles are joined already; clearing them keeps TearDown from joining them again.
  handles.clear();
  EXPECT_EQ(log.count("closing signal_task"), 1);
  EXPECT_EQ(log.count("rtc_session_task closed"), 1);
  // The receiving end was moved into the loop and went with it, so the send reports failure.
  EXPECT_FALSE(rtc_tx.send(numbered(1)));
}

TEST_F(SessionTasks, EndedQueueLeavesTheLoopWaitingForTheCloseSignal) {
  auto tx = start_rtc([](auto, auto) -> asio::awaitable<HandlerResult> { co_return HandlerResult{}; });
  tx.reset();
  // That something does not happen can only be checked by giving it some real time.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(handles[0].finished());
  close_tx.reset();  // the owner is gone: the same as a close
  EXPECT_TRUE(block(handles[0].join()).has_value());
  handles.clear();
  EXPECT_EQ(log.count("rtc_session_task closed"), 1);
}

TEST_F(SessionTasks, DisconnectCloseMarksTheSessionSoItSendsNoLeaveOfItsOwn) {
  // Called directly, with no loop running, so the events are in the queue when the call returns.
  // The two calls differ in the action alone, which is what sets the flag.
  emit_session_close(*session, "server request to leave", DisconnectReason::RoomDeleted, ReconnectReason::RrUnknown,
                     LeaveAction::Reconnect, true);
  EXPECT_FALSE(session->disconnect_requested.load());
  emit_session_close(*session, "server request to leave", DisconnectReason::RoomDeleted, ReconnectReason::RrUnknown,
                     LeaveAction::Disconnect, true);
  EXPECT_TRUE(session->disconnect_requested.load());
  auto events = taken_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<event::Close>(events[0]).action, LeaveAction::Reconnect);
  EXPECT_EQ(std::get<event::Close>(events[1]).action, LeaveAction::Disconnect);
  EXPECT_TRUE(std::get<event::Close>(events[1]).retry_now);
  // The engine is gone: dropped without a word.
  session_events.reset();
  // Passing means just returning normally with no receiver left to take the event.
  emit_session_close(*session, close_for_failed_pc(TransportTarget::Publisher));
}

}  // namespace
}  // namespace vokari::rtc_engine
