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
  // A restart under way has joined the server with a session of its own: it leaves too.
  if (joining) co_await session_close(std::move(joining), reason);
  if (task) {
    co_await session_close(session, reason);
    task->stop = {};
    (void)co_await task->handle.join();
  }
  engine->engine_events.send(event::Disconnected{reason});
  engine->close_notifier.notify_all();
}

}  // namespace vokari::rtc_engine
