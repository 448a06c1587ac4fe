// Closing one session: its tasks end, its transports close, the server hears that the
// client leaves (unless the server itself asked for the disconnect), the signalling
// connection closes. Nothing here can fail; single failures are logged.
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/session_ops.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& lg() { return log::logger("rtc.session"); }

}  // namespace

asio::awaitable<void> session_close(std::shared_ptr<RtcSession> session, DisconnectReason reason) {
  SessionShared& s = *session->shared();
  if (std::optional<SessionTasks> tasks = session->take_tasks()) {
    tasks->close_sender.send(true);
    // An abnormal end has been logged by the task itself.
    for (auto& handle : tasks->handles) (void)co_await handle.join();
  }
  s.closed.store(true);
  s.connection_changed.notify_all();
  // A publish still waiting for the server's answer ends now as cancelled, not at its time-out.
  {
    std::map<std::string, rt::OneshotSender<pb::TrackInfo>> waiting;
    s.pending_publications.with([&](auto& pending) { waiting.swap(pending); });
  }

  for (const media::RtpSender& sender : media::peer_connection_senders(s.publisher->peer_connection())) {
    if (auto removed = session_remove_track(s, sender); !removed)
      lg().warn("failed to remove sender from publisher pc before close: {}",
                EngineError(removed.error()).debug_string());
  }
  s.publisher->close();
  if (s.subscriber) s.subscriber->close();
  // Closed with the tasks above; its offer, if one was being made, fails on the closed
  // publisher.
  if (s.negotiation) co_await s.negotiation->join();

  if (!s.disconnect_requested.load()) {
    pb::SignalRequest request;
    pb::LeaveRequest* leave = request.mutable_leave();
    leave->set_can_reconnect(false);
    leave->set_reason(to_proto(reason));
    leave->set_action(pb::LeaveRequest::DISCONNECT);
    send_signal_request(s, std::move(request));
  }
  if (s.signal_client) co_await s.signal_client->close();
}

}  // namespace vokari::rtc_engine
