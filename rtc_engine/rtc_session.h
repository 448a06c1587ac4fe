#pragma once
// The session object the engine holds: the shared record plus, behind a short lock, the
// sending end of the close signal and the handles of the tasks. Closing takes them out;
// releasing a session that was never closed drops the sending end, which ends the tasks.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rtc_engine/session_shared.h"
#include "utils/async/runtime.h"

namespace vokari::rtc_engine {

// The record that session close takes out: the close signal's owner and the task handles.
struct SessionTasks {
  rt::WatchSender<bool> close_sender;
  std::vector<rt::JoinHandle<void>> handles;
};

class RtcSession {
 public:
  RtcSession(std::shared_ptr<SessionShared> shared, SessionTasks tasks);
  RtcSession(const RtcSession&) = delete;
  RtcSession& operator=(const RtcSession&) = delete;
  // Releasing a session: the close signal's owner goes (so the tasks end) and the shared
  // state is released once the last task and handler let go of it.
  ~RtcSession();

  const std::shared_ptr<SessionShared>& shared() const { return shared_; }
  // The close record, once; empty afterwards. Taking it also ends the publisher
  // negotiation: no further offer is started (one already being made goes on).
  std::optional<SessionTasks> take_tasks();
  // Hands back a close record taken by a close that was aborted before it had joined the
  // tasks, for a later close to join; kept only while the session holds none.
  void return_tasks(SessionTasks tasks);
  // Sends the close signal to the tasks and keeps their handles for a later close.
  void stop_tasks();

 private:
  std::shared_ptr<SessionShared> shared_;
  std::mutex tasks_mutex_;
  std::optional<SessionTasks> tasks_;
};

}  // namespace vokari::rtc_engine
