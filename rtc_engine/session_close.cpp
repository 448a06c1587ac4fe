// Closing one session: its tasks end, its transports close, the server hears that the
// client leaves (unless the server itself asked for the disconnect), the signalling
// connection closes. Nothing here can fail; single failures are logged. The leave goes once
// per session, however many closes run and wherever one of them is aborted.
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/session_ops.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& session_close_lg() { return log::logger("rtc.session"); }

// The session is closed from here: later waits on it end, and a publish still waiting for
// the server's answer ends now as cancelled, not at its time-out.
void mark_closed(SessionShared& s) {
  s.closed.store(true);
  s.connection_changed.notify_all();
  std::map<std::string, rt::OneshotSender<pb::TrackInfo>> waiting;
  s.pending_publications.with([&](auto& pending) { waiting.swap(pending); });
}

void close_transports(SessionShared& s) {
  if (s.publisher) s.publisher->close();
  if (s.subscriber) s.subscriber->close();
}

}  // namespace

void session_send_leave(SessionShared& s, DisconnectReason reason) {
  if (s.left.exchange(true) || s.disconnect_requested.load()) return;
  pb::SignalRequest request;
  pb::LeaveRequest* leave = request.mutable_leave();
  leave->set_can_reconnect(false);
  leave->set_reason(to_proto(reason));
  leave->set_action(pb::LeaveRequest::DISCONNECT);
  send_signal_request(s, std::move(request));
}

void session_leave_now(SessionShared& s, DisconnectReason reason) {
  session_send_leave(s, reason);
  if (s.signal_client) s.signal_client->close_now();
}

void session_close_now(RtcSession& session, DisconnectReason reason) {
  SessionShared& s = *session.shared();
  session.stop_tasks();
  mark_closed(s);
  close_transports(s);
  session_leave_now(s, reason);
}

asio::awaitable<void> session_close(std::shared_ptr<RtcSession> session, DisconnectReason reason) {
  SessionShared& s = *session->shared();
  // Aborted at any wait below, the session is closed all the same without waiting, and the
  // tasks not yet joined go back to it for a later close.
  struct CloseIfAborted {
    RtcSession& session;
    DisconnectReason reason;
    std::optional<SessionTasks> tasks;
    bool done = false;
    ~CloseIfAborted() {
      if (done) return;
      if (tasks) session.return_tasks(std::move(*tasks));
      session_close_now(session, reason);
    }
  } aborted{*session, reason, session->take_tasks()};
  if (aborted.tasks) {
    aborted.tasks->close_sender.send(true);
    // An abnormal end has been logged by the task itself.
    for (auto& handle : aborted.tasks->handles) (void)co_await handle.join();
    aborted.tasks.reset();
  }
  mark_closed(s);

  for (const media::RtpSender& sender : media::peer_connection_senders(s.publisher->peer_connection())) {
    if (auto removed = session_remove_track(s, sender); !removed)
      session_close_lg().warn("failed to remove sender from publisher pc before close: {}",
                              EngineError(removed.error()).debug_string());
  }
  close_transports(s);
  // Closed with the tasks above; its offer, if one was being made, fails on the closed
  // publisher.
  if (s.negotiation) co_await s.negotiation->join();

  session_send_leave(s, reason);
  if (s.signal_client) co_await s.signal_client->close();
  aborted.done = true;
}

}  // namespace vokari::rtc_engine
