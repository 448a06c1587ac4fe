#include "rtc_engine/session.h"

#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {
spdlog::logger& lg() { return log::logger("rtc.session"); }
}  // namespace

SessionShared::SessionShared() = default;
SessionShared::~SessionShared() = default;

RtcSession::RtcSession(std::shared_ptr<SessionShared> shared, SessionTasks tasks)
    : shared_(std::move(shared)), tasks_(std::move(tasks)) {}

RtcSession::~RtcSession() {
  // Dropping the close signal's owner ends every task at its next idle wait; the handles
  // go with it (the tasks log an abnormal end themselves).
  std::optional<SessionTasks> tasks = take_tasks();
}

std::optional<SessionTasks> RtcSession::take_tasks() {
  std::lock_guard lock(tasks_mutex_);
  return std::exchange(tasks_, std::nullopt);
}

TransportSnapshot transport_snapshot(const SessionShared& session) {
  TransportSnapshot s;
  s.publisher_connected = session.publisher->connected_count.load();
  s.publisher_other = session.publisher->other_state_count.load();
  if (session.subscriber) {
    s.subscriber_connected = session.subscriber->connected_count.load();
    s.subscriber_other = session.subscriber->other_state_count.load();
  }
  return s;
}

void emit_session_close(SessionShared& session, event::Close close) {
  emit_session_close(session.disconnect_requested, session.session_events, std::move(close));
}

void emit_session_close(SessionShared& session, std::string source, DisconnectReason reason,
                        ReconnectReason reconnect_reason, LeaveAction action, bool retry_now) {
  emit_session_close(session, event::Close{std::move(source), reason, reconnect_reason, action, retry_now});
}

void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session) {
  session->negotiation_requested.store(true);
  lg().debug("publisher_negotiation_needed: fast_publish={}", session->fast_publish);
  // The transport folds offers asked for while one is open into one later offer.
  auto task = rt::spawn(
      session->executor,
      [weak = std::weak_ptr<SessionShared>(session)]() -> rt::asio::awaitable<void> {
        auto s = weak.lock();
        if (!s || s->closed.load()) co_return;
        auto publisher = s->publisher;
        s.reset();
        if (auto r = co_await publisher->create_offer({}); !r)
          lg().error("publisher negotiation failed: {}", r.error().to_string());
      },
      "publisher negotiation");
}

}  // namespace vokari::rtc_engine
