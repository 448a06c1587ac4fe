/*
 * Implements the session object's lifetime and the small acts on the shared record. The close
 * record moves out under the lock, so of several closers just one gets the tasks, while the
 * publisher negotiation is closed on every attempt. Close requests are built here and passed on to
 * the emitter that sets the disconnect flag and queues the event.
 */
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/session_shared.h"
#include "rtc_engine/transport_wait.h"

namespace vokari::rtc_engine {

SessionShared::SessionShared() = default;
// Taking the tasks may already have closed the negotiation, possibly more than once, so its close
// has to tolerate repeated calls.
SessionShared::~SessionShared() {
  if (negotiation) negotiation->close();
}

RtcSession::RtcSession(std::shared_ptr<SessionShared> shared, SessionTasks tasks)
    : shared_(std::move(shared)), tasks_(std::move(tasks)) {}

RtcSession::~RtcSession() {
  // Dropping the close signal's owner ends every task at its next idle wait; the handles
  // go with it (the tasks log an abnormal end themselves).
  std::optional<SessionTasks> tasks = take_tasks();
}

std::optional<SessionTasks> RtcSession::take_tasks() {
  std::optional<SessionTasks> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    // The exchange leaves the member truly empty; a plain move would leave an optional that still
    // counts as holding a record.
    tasks = std::exchange(tasks_, std::nullopt);
  }
  if (shared_->negotiation) shared_->negotiation->close();
  return tasks;
}

void RtcSession::return_tasks(SessionTasks tasks) {
  std::lock_guard lock(tasks_mutex_);
  // If a record is already held, the one handed in is destroyed together with its sender and
  // handles.
  if (!tasks_) tasks_ = std::move(tasks);
}

// The record stays in place, so a later take still finds the handles; once it has been taken, this
// does nothing.
void RtcSession::stop_tasks() {
  std::lock_guard lock(tasks_mutex_);
  if (tasks_) tasks_->close_sender.send(true);
}

void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session) {
  // The flag is set before the call and also when there is no negotiation object, so the request
  // is recorded either way.
  session->negotiation_requested.store(true);
  if (session->negotiation) session->negotiation->publisher_negotiation_needed();
}

// The counters are loaded one after another, so they need not belong to the same instant. Without
// a subscriber transport its fields keep their defaults; the publisher must exist.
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
  // The values are matched to the fields of event::Close by position, so a change of their order
  // there has to be followed here.
  emit_session_close(session, event::Close{std::move(source), reason, reconnect_reason, action, retry_now});
}

}  // namespace vokari::rtc_engine
