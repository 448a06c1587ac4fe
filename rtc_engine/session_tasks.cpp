// The session's two event loops: the signalling client's responses and the media
// library's callbacks, one event at a time, each handled in a task of its own under a
// watchdog that complains once about a slow handler (a received data packet, which never
// waits, by the loop itself).
#include "rtc_engine/session_tasks.h"

#include "rtc_engine/rtc_event_handler.h"
#include "rtc_engine/signal_responses.h"
#include "utils/fault.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& session_tasks_lg() { return log::logger("rtc.session"); }

struct LoopTexts {
  std::string_view task;      // the task's name
  std::string_view failed;    // a handler's error
  std::string_view slow;      // the watchdog
  std::string_view panicked;  // a handler task that did not return
  std::string_view closing;   // the loop ends
};

constexpr LoopTexts kSignalTexts{"signal handler", "failed to handle signal: {}",
                                 "signal_event taking too much time: {}", "signal event handler panicked",
                                 "closing signal_task"};
constexpr LoopTexts kRtcTexts{"rtc event handler", "failed to handle rtc event: {}",
                              "rtc_event is taking too much time: {}", "rtc event handler panicked",
                              "rtc_session_task closed"};

// Runs `handler` on `event` in a task of its own, complains once when it takes longer
// than the watchdog allows, and returns when it has ended.
template <class Handler, class Event>
asio::awaitable<void> handle_one(const std::shared_ptr<SessionShared>& session, const Handler& handler, Event event,
                                 std::string text, const LoopTexts& texts) {
  auto [done_tx, done_rx] = rt::make_oneshot<std::monostate>();
  auto task = rt::spawn(
      session->executor,
      [session, handler, event = std::move(event), done = std::move(done_tx),
       &texts]() mutable -> asio::awaitable<void> {
        auto result = co_await handler(session, std::move(event));
        if (!result) session_tasks_lg().error(fmt::runtime(texts.failed), result.error().to_string());
        done.send({});
      },
      std::string(texts.task));
  rt::Sleep watchdog(*session->clock, kHandlerWatchdog);
  const auto first = co_await rt::select(done_rx, watchdog);
  if (first.index() == 1) session_tasks_lg().error(fmt::runtime(texts.slow), text);
  if (auto ended = co_await task.join(); !ended) fault_stop(texts.panicked);
}

// One loop. `take` turns a queue item into a handler run or handles it itself.
template <class Item, class OnItem>
asio::awaitable<void> event_loop(rt::QueueReceiver<Item>& events, rt::WatchReceiver<bool>& close, OnItem on_item) {
  bool queue_open = true;
  for (;;) {
    if (!queue_open) {
      // The queue ended; only the close signal ends the loop.
      co_await close.changed();
      co_return;
    }
    auto next = co_await rt::select(events, close);
    if (next.index() == 1) co_return;
    auto& item = std::get<0>(next);
    if (!item) {
      queue_open = false;
      continue;
    }
    co_await on_item(std::move(*item));
  }
}

}  // namespace

asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                  rt::WatchReceiver<bool> close, SignalHandler handler) {
  co_await event_loop(events, close, [&](SignalEvent ev) -> asio::awaitable<void> {
    if (auto* closed = std::get_if<SignalClosed>(&ev)) {
      if (!session->closed.load()) emit_session_close(*session, close_for_signal_closed(closed->reason));
      co_return;
    }
    auto& response = std::get<pb::SignalResponse>(ev);
    std::string text = describe(response);
    co_await handle_one(session, handler, std::move(response), std::move(text), kSignalTexts);
  });
  session_tasks_lg().debug(kSignalTexts.closing);
  events.reset();
  session.reset();
}

namespace {

// With `data_here`, a received data packet is opened and passed on by the loop itself,
// not in a task of its own: it only decodes, decrypts and queues.
asio::awaitable<void> rtc_loop(std::shared_ptr<SessionShared> session, rt::QueueReceiver<RtcEvent> events,
                               rt::WatchReceiver<bool> close, RtcHandler handler, bool data_here) {
  co_await event_loop(events, close, [&](RtcEvent ev) -> asio::awaitable<void> {
    if (auto* data = std::get_if<rtc_event::Data>(&ev); data && data_here) {
      if (auto handled = handle_received_data(*session, *data); !handled)
        session_tasks_lg().error(fmt::runtime(kRtcTexts.failed), handled.error().to_string());
      co_return;
    }
    // Named without asking the media library: its threads may be busy, and this loop
    // would wait on them for every event, a hang-up's included.
    std::string text = brief_string(ev);
    co_await handle_one(session, handler, std::move(ev), std::move(text), kRtcTexts);
  });
  session_tasks_lg().debug(kRtcTexts.closing);
  events.reset();
  session.reset();
}

}  // namespace

asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<RtcEvent> events,
                                       rt::WatchReceiver<bool> close, RtcHandler handler) {
  return rtc_loop(std::move(session), std::move(events), std::move(close), std::move(handler), false);
}

asio::awaitable<void> dc_send_task(std::shared_ptr<DcSender> sender, rt::WatchReceiver<bool> close) {
  // The executor is taken first, not inside the spawn's full expression (see README: GCC 12 and coroutines):
  // the lambda holds a reference of the sender.
  const auto executor = co_await asio::this_coro::executor;
  auto run = rt::spawn(
      executor, [sender]() { return sender->run(); }, "dc_send_task");
  co_await close.changed();
  sender->close();
  if (auto ended = co_await run.join(); !ended)
    session_tasks_lg().error("dc_send_task ended abnormally: {}", ended.error().what);
}

asio::awaitable<void> signal_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<SignalEvent> events,
                                  rt::WatchReceiver<bool> close) {
  return signal_task(std::move(session), std::move(events), std::move(close),
                     [](std::shared_ptr<SessionShared> s, pb::SignalResponse r) {
                       return handle_signal_event(std::move(s), std::move(r));
                     });
}

asio::awaitable<void> rtc_session_task(std::shared_ptr<SessionShared> session, rt::QueueReceiver<RtcEvent> events,
                                       rt::WatchReceiver<bool> close) {
  return rtc_loop(
      std::move(session), std::move(events), std::move(close),
      [](std::shared_ptr<SessionShared> s, RtcEvent e) { return handle_rtc_event(std::move(s), std::move(e)); }, true);
}

}  // namespace vokari::rtc_engine
