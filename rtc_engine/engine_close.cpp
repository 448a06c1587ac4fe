// Closing the engine for good. It takes no reconnect lock, so it can run while a
// reconnection runs; the run sees it through `close_notifier` and `closed`.
#include "rtc_engine/engine.h"

namespace vokari::rtc_engine {

rt::asio::awaitable<void> engine_close(std::shared_ptr<RtcEngine> engine, DisconnectReason reason) {
  std::shared_ptr<RtcSession> session;
  std::shared_ptr<RtcSession> joining;
  auto task = engine->write_state([&](EngineState& s) {
    s.closed = true;
    session = s.session;
    joining = std::exchange(s.joining_session, nullptr);
    return std::exchange(s.engine_task, std::nullopt);
  });
  // Without the engine task a restart is closing the session itself (or an earlier close
  // did). Aborted at any wait below, the sessions this close is to close still leave, and
  // the engine task is handed back for a later close to join.
  struct CloseIfAborted {
    RtcEngine& engine;
    DisconnectReason reason;
    std::shared_ptr<RtcSession> joining;
    std::shared_ptr<RtcSession> session;
    std::optional<EngineTask>& task;
    bool done = false;
    ~CloseIfAborted() {
      if (done) return;
      if (joining) session_close_now(*joining, reason);
      if (session) session_close_now(*session, reason);
      if (!task) return;
      task->stop = {};
      engine.write_state([this](EngineState& s) {
        if (!s.engine_task) s.engine_task = std::move(task);
      });
    }
  } aborted{*engine, reason, joining, task ? session : nullptr, task};
  // A restart under way has joined the server with a session of its own: it leaves too.
  if (joining) co_await session_close(std::move(joining), reason);
  if (task) {
    co_await session_close(session, reason);
    task->stop = {};
    (void)co_await task->handle.join();
  }
  aborted.done = true;
  engine->engine_events.send(event::Disconnected{reason});
  engine->close_notifier.notify_all();
}

}  // namespace vokari::rtc_engine
