#pragma once
// The RTC engine under one room: it owns the current session, turns the session's events
// into engine events for the room, and, when the session cannot go on, resumes it,
// restarts it with a new session, or gives up and closes.
//
// Locks: `reconnect_lock` (asynchronous, held for writing by a reconnection run for its
// whole length, for reading by the operations that need a usable session) is always taken
// before the state lock; the state lock is a short synchronous lock that is never held
// across a wait.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rtc_engine/data_channels.h"
#include "rtc_engine/session.h"
#include "utils/async/sync.h"

namespace vokari::rtc_engine {

// The running engine task of the current session and the sending half of its stop signal.
struct EngineTask {
  rt::JoinHandle<void> handle;
  rt::OneshotSender<std::monostate> stop;
};

struct EngineState {
  std::optional<EngineTask> engine_task;
  std::shared_ptr<RtcSession> session;
  // A full restart's new session, joined but not yet taking over: whoever takes it from
  // here closes it (the restart when it fails, the engine's close when it comes first).
  std::shared_ptr<RtcSession> joining_session;
  DisconnectReason reason = DisconnectReason::UnknownReason;      // reported when a reconnection gives up
  ReconnectReason reconnect_reason = ReconnectReason::RrUnknown;  // sent with the next resume
  bool closed = false;                                            // never cleared
  bool reconnecting = false;
  bool reconnect_allowed = true;
  bool full_reconnect = false;
  // A close asking for a full reconnection came while a run was under way, after the last
  // restart of the run began: the run does not end on a resume.
  bool restart_requested = false;
};

class RtcEngine : public std::enable_shared_from_this<RtcEngine> {
 public:
  // `env` is what every session of the engine connects with (its clock serves the
  // engine's own timing too).
  RtcEngine(EngineOptions options, SessionEnvironment env, rt::asio::any_io_executor executor,
            rt::QueueSender<EngineEvent> engine_events, std::shared_ptr<RtcSession> session);
  RtcEngine(const RtcEngine&) = delete;
  RtcEngine& operator=(const RtcEngine&) = delete;

  const EngineOptions options;
  const SessionEnvironment env;
  const std::shared_ptr<rt::Clock> clock;
  const rt::asio::any_io_executor executor;
  // Keeps the engine's peer-connection factory (the process-wide one unless the
  // environment gave another) alive while the engine exists.
  const std::shared_ptr<media::MediaRuntime> runtime;
  // The only way to the room; a send whose reader has gone drops the event.
  const rt::QueueSender<EngineEvent> engine_events;
  rt::Notify close_notifier;      // notify_all by engine_close
  rt::Notify retry_now_notifier;  // notify_one: one waiting back-off, or one stored permit
  rt::RwLock reconnect_lock;

  // Short reads and writes of the state, under the state lock; `f` must not wait.
  template <class F>
  auto read_state(F&& f) const {
    std::shared_lock lock(state_mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }
  template <class F>
  auto write_state(F&& f) {
    std::unique_lock lock(state_mutex_);
    return std::forward<F>(f)(state_);
  }

  // Keeps the handle of a task the engine started (a reconnection run, a close asked for by
  // the server) until it has ended.
  void keep_task(rt::JoinHandle<void> handle);
  // The kept handles (tests: to wait for the engine to be idle).
  std::vector<rt::JoinHandle<void>> take_tasks();

 private:
  mutable std::shared_mutex state_mutex_;
  EngineState state_;
  std::mutex tasks_mutex_;
  std::vector<rt::JoinHandle<void>> tasks_;
};

struct EngineConnection {
  std::shared_ptr<RtcEngine> engine;
  pb::JoinResponse join;
  rt::QueueReceiver<EngineEvent> events;
};

// Connects the first session (up to `connect_retries` + 1 attempts, none after the server
// refused the token), waits until its transports are connected, and starts the engine task.
// Must run on the task runtime.
// Aborted: no engine exists; a session still joining leaves as session_connect says, one
// joined but not yet connected is released without a leave (its tasks end).
rt::asio::awaitable<std::expected<EngineConnection, EngineError>> engine_connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<room::E2eeManager> e2ee_manager,
    SessionEnvironment env = {});

// The engine task of one session: takes its events one at a time until `stop` is sent or
// dropped or the engine has gone. What is only passed on to the room goes from the task
// itself; a close is handled in a task of its own under a watchdog.
// Aborted: events still queued stay unhandled; a handler under way runs on to its end alone.
rt::asio::awaitable<void> rtc_engine_task(std::weak_ptr<RtcEngine> engine, rt::QueueReceiver<SessionEvent> events,
                                          rt::OneshotReceiver<std::monostate> stop);
// The same loop around another handler (tests): `pass_on`, when given, takes each event
// first on the task itself and gives back those that need `handler`. Aborted: as above.
using SessionEventHandler = std::function<rt::asio::awaitable<void>(std::shared_ptr<RtcEngine>, SessionEvent)>;
using SessionEventPassOn = std::function<std::optional<SessionEvent>(RtcEngine&, SessionEvent)>;
rt::asio::awaitable<void> rtc_engine_task(std::weak_ptr<RtcEngine> engine, rt::QueueReceiver<SessionEvent> events,
                                          rt::OneshotReceiver<std::monostate> stop, SessionEventHandler handler,
                                          SessionEventPassOn pass_on = {});
// Starts `rtc_engine_task` for a session's event queue.
EngineTask start_engine_task(const std::shared_ptr<RtcEngine>& engine, rt::QueueReceiver<SessionEvent> events);

// Forwards one session event to the room, or acts on a Close.
// Aborted: the event is either forwarded or not; a close or reconnection it started runs on.
rt::asio::awaitable<void> handle_session_event(std::shared_ptr<RtcEngine> engine, SessionEvent event);

// Starts a reconnection run, or escalates the running one to full restarts (and, when
// `full_reconnect`, keeps it from ending before a restart made after this call).
void engine_mark_and_wake(const std::shared_ptr<RtcEngine>& engine, bool retry_now, bool full_reconnect,
                          DisconnectReason reason, ReconnectReason reconnect_reason);

// The current session, with the reconnect lock held for reading: while the guard lives no
// reconnection replaces the session. Waits while a reconnection runs.
struct CurrentSession {
  std::shared_ptr<RtcSession> session;
  rt::RwLockGuard reconnect_guard;
};
inline constexpr std::string_view kEngineClosed = "engine is closed";
// Aborted: no guard is handed out and no reader stays queued on the lock.
rt::asio::awaitable<std::expected<CurrentSession, EngineError>> engine_current_session(RtcEngine& engine);

// Sends one request through the current session (waits while a reconnection runs).
// Aborted while waiting for the lock: the request is not sent; after it, it has gone out.
rt::asio::awaitable<std::expected<void, EngineError>> engine_send_request(RtcEngine& engine, pb::SignalRequest request);
// Hands one request to whichever session is current, without waiting or checking.
void engine_forward_request(RtcEngine& engine, pb::SignalRequest request);
// Publishes one data packet through the current session's send path, once the publisher
// and the channel of `kind` are usable: names the local participant as sender unless
// `sender_given`, encrypts through `encrypt` when data encryption is on (empty: off).
// Aborted: before the packet is queued nothing goes out; once queued it is sent only if the
// channel took it before the abort (a packet whose publisher is gone is dropped).
rt::asio::awaitable<PublishResult> engine_publish_data(RtcEngine& engine, pb::DataPacket packet, DataPacketKind kind,
                                                       bool sender_given, DataEncryptor encrypt = {});
// Lets the reliable packets a full restart carried into the current session go, when the
// engine holds them back (`hold_carried_data`); neither waits nor checks.
void engine_release_carried_data(RtcEngine& engine);
// Asks the current session for a publisher negotiation; a closed engine is ignored.
// Aborted: the negotiation may or may not have been asked for; one asked for goes on.
rt::asio::awaitable<void> engine_publisher_negotiation(std::shared_ptr<RtcEngine> engine);

// Sends the event `make` builds around a fresh acknowledgement sender and waits until the
// room has acknowledged it or dropped it (a room that has gone drops it at once).
// Aborted: the event has gone out before the wait; the room's acknowledgement is dropped.
rt::asio::awaitable<void> send_acknowledged(RtcEngine& engine, std::function<EngineEvent(AckSender)> make);
// Logs the time from the session's start to now and stores it on its publisher transport.
// Aborted: the time may not be stored; the next offer then takes no start bitrate from it.
rt::asio::awaitable<void> record_connection_setup_time(SessionShared& session);

// --- reconnection ------------------------------------------------------------------------

inline constexpr std::uint32_t kReconnectAttempts = 10;

// One reconnection run, holding the reconnect lock for writing until it ends. When its
// attempts succeed but a close asking for a full reconnection came meanwhile, it goes on
// with restarts; the run's mark goes in the same step as that check.
// Aborted: the attempt under way ends at its next wait, the run's mark (`reconnecting`) is
// cleared and the lock released; a session the attempt had closed stays closed.
rt::asio::awaitable<void> reconnect_task(std::shared_ptr<RtcEngine> engine);
// The run's attempts. Aborted: a restart's new session, once the engine holds it as
// joining, is left to the engine's close; a stage event sent stays unanswered.
rt::asio::awaitable<std::expected<void, EngineError>> reconnect_attempts(std::shared_ptr<RtcEngine> engine);
// The back-off after failed attempt `attempt`: 0 to 300·2^(attempt-1) ms (at most 7 s),
// drawn from the sub-second part of `wall_now`.
rt::Duration reconnect_backoff(std::uint32_t attempt, rt::WallTime wall_now);

// One resume attempt on the current session.
// Aborted: nothing is rolled back; the session may be half resumed, with its signalling
// connection replaced and an ICE restart under way: the caller must not keep it as it was.
rt::asio::awaitable<std::expected<void, EngineError>> try_resume(std::shared_ptr<RtcEngine> engine);

// --- closing -----------------------------------------------------------------------------

// Stops the session's tasks, closes its transports, tells the server the client leaves
// (unless the server asked for the disconnect; once per session however many closes run)
// and closes the signalling connection.
// Aborted: the session is closed all the same without waiting (session_close_now); the
// tasks it had not joined are the session's again, for a later close to join.
rt::asio::awaitable<void> session_close(std::shared_ptr<RtcSession> session, DisconnectReason reason);
// The session closed without waiting: the tasks told to stop (their handles stay with the
// session), the transports closed, the leave sent (once per session), the signalling
// connection closed without waiting (its writer sends the leave, then the close frame).
void session_close_now(RtcSession& session, DisconnectReason reason);
// Closes the engine for good and reports Disconnected (again on every call).
// Aborted: the engine stays marked closed, Disconnected is not reported, and each session
// it was closing is closed without waiting (session_close_now: the server still hears the
// leave, once); the engine task, told to stop, is the engine's again for a later close to join.
rt::asio::awaitable<void> engine_close(std::shared_ptr<RtcEngine> engine, DisconnectReason reason);

// Starts a task the engine keeps.
template <class Task>
void engine_spawn(const std::shared_ptr<RtcEngine>& engine, Task task, std::string name) {
  engine->keep_task(rt::spawn(engine->executor, std::move(task), std::move(name)));
}

}  // namespace vokari::rtc_engine
