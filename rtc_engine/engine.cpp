// The engine object, its connect, the engine task and the handling of session events,
// and the ways room code reaches the current session.
#include "rtc_engine/engine.h"

#include <algorithm>

#include "rtc_engine/session_ops.h"
#include "utils/fault.h"
#include "utils/log.h"
#include "utils/overload.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& engine_lg() { return log::logger("rtc.engine"); }
spdlog::logger& engine_session_lg() { return log::logger("rtc.session"); }

// A clock already in the environment wins. engine_connect puts the session's clock there, so
// engine and session measure time alike.
std::shared_ptr<rt::Clock> clock_of(const SessionEnvironment& env, const asio::any_io_executor& executor) {
  return env.clock ? env.clock : std::make_shared<rt::SystemClock>(rt::detail::base_executor(executor));
}

}  // namespace

// The clock and the runtime are taken from the member env, because env_in has been moved from by
// then. Members are initialised in the order the class declares them, so env must stay declared
// before both.
RtcEngine::RtcEngine(EngineOptions options_in, SessionEnvironment env_in, asio::any_io_executor executor_in,
                     rt::QueueSender<EngineEvent> events, std::shared_ptr<RtcSession> session)
    : options(std::move(options_in)),
      env(std::move(env_in)),
      clock(clock_of(env, executor_in)),
      executor(rt::detail::base_executor(executor_in)),
      runtime(runtime_of(env)),
      engine_events(std::move(events)) {
  state_.session = std::move(session);
}

// Finished handles are swept out only when a new one is added, which keeps the list close to the
// number of running tasks instead of letting it grow with each task ever started.
void RtcEngine::keep_task(rt::JoinHandle<void> handle) {
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](const rt::JoinHandle<void>& h) { return h.finished(); });
  tasks_.push_back(std::move(handle));
}

// Empties the list in one step under the lock, so a handle is given out once and the caller can
// wait for the tasks without holding the mutex. Tasks kept afterwards go into the new, empty list.
std::vector<rt::JoinHandle<void>> RtcEngine::take_tasks() {
  std::lock_guard lock(tasks_mutex_);
  return std::exchange(tasks_, {});
}

// --- connect -------------------------------------------------------------------------------

// The coroutine frame's own new and delete match (see README: GCC 12 and coroutines).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::expected<EngineConnection, EngineError>> engine_connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<room::E2eeManager> e2ee_manager,
    SessionEnvironment env) {
  const auto executor = co_await asio::this_coro::executor;
  const std::uint32_t retries = options.connect_retries;
  std::optional<SessionConnection> connection;
  std::optional<EngineError> last_error;
  // connect_retries counts the attempts after the first: 0 makes one attempt, 3 makes up to four.
  // The loop itself does not pause between them.
  for (std::uint32_t i = 0; i <= retries; ++i) {
    auto made = co_await session_connect(url, token, options, e2ee_manager, env);
    std::expected<void, EngineError> waited;
    if (made) {
      // An attempt counts only when both steps succeed: the session is made and its peer
      // connection comes up.
      waited = co_await wait_pc_connection(made->session->shared(), rt::Duration::zero(), std::nullopt);
      if (waited) {
        connection = std::move(*made);
        break;
      }
    }
    // waited is read only when a session was made, and then it holds the failure of the wait. If
    // no session was made it is still a default success with no error to read. The copy is taken
    // before made is overwritten below.
    EngineError error = made ? waited.error() : made.error();
    // A session that did not connect is released here, which ends its tasks.
    made = std::unexpected(error);
    // The same token would be refused again, so the remaining attempts are given up and this error
    // is returned at once.
    if (const SignalError* s = error.signal(); s && s->token_refused()) {
      engine_lg().warn("authentication rejected during connect ({}); not retrying", error.to_string());
      co_return std::unexpected(std::move(error));
    }
    // Logged only when another attempt follows: with 3 retries the lines read 1/3, 2/3 and 3/3,
    // and the fourth failure goes to the caller.
    if (i < retries)
      engine_lg().warn("failed to connect: {}, retrying... ({}/{})", error.debug_string(), i + 1, retries);
    last_error = std::move(error);
  }
  // last_error is set here: the loop body runs at least once, and a pass that neither breaks nor
  // returns stores its error.
  if (!connection) co_return std::unexpected(std::move(*last_error));

  const auto& shared = connection->session->shared();
  co_await record_connection_setup_time(*shared);

  auto [events_tx, events_rx] = rt::make_queue<EngineEvent>();
  env.clock = shared->clock;
  auto engine = std::make_shared<RtcEngine>(std::move(options), std::move(env), executor, std::move(events_tx),
                                            connection->session);
  // The task takes a weak reference to the engine, so the engine must already be owned by a
  // shared_ptr.
  EngineTask task = start_engine_task(engine, std::move(connection->events));
  engine->write_state([&](EngineState& s) { s.engine_task = std::move(task); });
  EngineConnection out{std::move(engine), std::move(connection->join), std::move(events_rx)};
  co_return out;
}
#pragma GCC diagnostic pop

// The lower bound of zero covers a clock that was set back: created at 10.0 s and read at 9.5 s
// gives 0, not a negative time.
asio::awaitable<void> record_connection_setup_time(SessionShared& session) {
  const auto setup = std::max(rt::Duration::zero(), session.clock->now() - session.created_at);
  engine_session_lg().info("connection setup took {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(setup).count());
  co_await session.publisher->with_state([setup](TransportState& t) { t.connection_setup_time = setup; });
}

// Sends an event that carries the sending half of a one-shot channel and waits on the other half.
// The result of the wait is not looked at, so the caller cannot tell an acknowledgement from a
// wait that ended without one.
asio::awaitable<void> send_acknowledged(RtcEngine& engine, std::function<EngineEvent(AckSender)> make) {
  auto [tx, rx] = rt::make_oneshot<std::monostate>();
  engine.engine_events.send(make(std::move(tx)));
  (void)co_await rt::wait(rx);
}

// --- the engine task -------------------------------------------------------------------

asio::awaitable<void> rtc_engine_task(std::weak_ptr<RtcEngine> weak, rt::QueueReceiver<SessionEvent> events,
                                      rt::OneshotReceiver<std::monostate> stop) {
  // Not a coroutine itself: it fills in the two callbacks and returns the awaitable of the
  // overload below, which holds the arguments by value.
  return rtc_engine_task(
      std::move(weak), std::move(events), std::move(stop),
      [](std::shared_ptr<RtcEngine> engine, SessionEvent event) {
        return handle_session_event(std::move(engine), std::move(event));
      },
      [](RtcEngine& engine, SessionEvent event) -> std::optional<SessionEvent> {
        // Only a Close goes on to the handler and its own task. The other events are dealt with
        // right here, and one for which forward_to_engine gives nothing ends here.
        if (std::holds_alternative<event::Close>(event)) return event;
        // The task waits for the next event at once: the room takes this one on this thread.
        if (auto forwarded = forward_to_engine(std::move(event))) engine.engine_events.send_here(std::move(*forwarded));
        return std::nullopt;
      });
}

asio::awaitable<void> rtc_engine_task(std::weak_ptr<RtcEngine> weak, rt::QueueReceiver<SessionEvent> events,
                                      rt::OneshotReceiver<std::monostate> stop, SessionEventHandler handler,
                                      SessionEventPassOn pass_on) {
  bool queue_open = true;
  for (;;) {
    // Once the queue is closed only the stop signal is awaited; selecting on the closed queue
    // again would return at once and make the loop spin.
    if (!queue_open) {
      co_await rt::wait(stop);
      break;
    }
    auto next = co_await rt::select(events, stop);
    if (next.index() == 1) break;
    auto& item = std::get<0>(next);
    if (!item) {
      queue_open = false;
      continue;
    }
    // A strong reference is taken per event and not held while waiting for the next one, so an
    // idle task does not keep the engine alive. If the engine is gone, the task ends.
    auto engine = weak.lock();
    if (!engine) break;
    if (pass_on) {
      // No value back means that the event is used up; a returned event goes on to the handler.
      // With an empty pass_on, the handler gets every event.
      auto rest = pass_on(*engine, std::move(*item));
      if (!rest) continue;
      item = std::move(rest);
    }
    // Made now because the event is moved into the handler's task, while the watchdog message
    // below still needs to name it.
    std::string text = debug_string(*item);
    auto [done_tx, done_rx] = rt::make_oneshot<std::monostate>();
    // The handler runs as a separate task so that this loop can time it. The lambda holds its own
    // reference to the engine for as long as the handler needs it.
    auto task = rt::spawn(
        engine->executor,
        [engine, handler, event = std::move(*item), done = std::move(done_tx)]() mutable -> asio::awaitable<void> {
          co_await handler(std::move(engine), std::move(event));
          done.send({});
        },
        "session event handler");
    rt::Sleep watchdog(*engine->clock, kHandlerWatchdog);
    // The executor and the clock have been used by now. Letting go here means that this loop does
    // not hold the engine alive while it waits for the handler.
    engine.reset();
    const auto first = co_await rt::select(done_rx, watchdog);
    // The watchdog only logs and cancels nothing. The join below still waits for the handler to
    // end, so events are handled one at a time and in order, however slow one is.
    if (first.index() == 1) engine_lg().error("session_event is taking too much time: {}", text);
    if (auto ended = co_await task.join(); !ended) fault_stop("session event handler panicked");
  }
  engine_lg().debug("engine task closed");
}

EngineTask start_engine_task(const std::shared_ptr<RtcEngine>& engine, rt::QueueReceiver<SessionEvent> events) {
  auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
  EngineTask task;
  task.handle = rt::spawn(engine->executor,
                          rtc_engine_task(std::weak_ptr<RtcEngine>(engine), std::move(events), std::move(stop_rx)),
                          "engine task");
  task.stop = std::move(stop_tx);
  return task;
}

asio::awaitable<void> handle_session_event(std::shared_ptr<RtcEngine> engine, SessionEvent event) {
  auto* close = std::get_if<event::Close>(&event);
  if (!close) {
    // With the default pass_on this branch is not reached, since only Close events get this far;
    // it serves callers that hand over other events.
    if (auto forwarded = forward_to_engine(std::move(event))) engine->engine_events.send(std::move(*forwarded));
    co_return;
  }
  if (close->action == LeaveAction::Disconnect) {
    // Cleared before the close is started, so that another Close event arriving meanwhile cannot
    // begin a reconnection.
    engine->write_state([](EngineState& s) { s.reconnect_allowed = false; });
    // Not awaited: the close waits for this very task.
    engine_spawn(engine, engine_close(engine, close->reason), "engine close");
    co_return;
  }
  if (!engine->read_state([](const EngineState& s) { return s.reconnect_allowed; })) co_return;
  engine_lg().warn("received session close: {} {} {}", close->source, debug_string(close->reason),
                   debug_string(close->action));
  // Only the Reconnect action asks for a full reconnection; for other actions the flag in the
  // state decides.
  engine_mark_and_wake(engine, close->retry_now, close->action == LeaveAction::Reconnect, close->reason,
                       close->reconnect_reason);
}

void engine_mark_and_wake(const std::shared_ptr<RtcEngine>& engine, bool retry_now, bool full_reconnect,
                          DisconnectReason reason, ReconnectReason reconnect_reason) {
  // Testing and setting happen in one write of the state, so of two closes arriving together only
  // one gets true and starts the reconnect task.
  const bool start = engine->write_state([&](EngineState& s) {
    if (!s.reconnect_allowed) return false;
    if (s.reconnecting) {
      // A further close during a reconnection raises it to a full one even if the caller did not
      // ask for that; restart_requested is set only if it did. The reason of the first close is
      // kept. Example: a first call with false starts a run with full_reconnect false, and a
      // second with false makes it true and starts nothing.
      s.full_reconnect = true;
      if (full_reconnect) s.restart_requested = true;
      if (retry_now) engine->retry_now_notifier.notify_one();
      return false;
    }
    s.reconnecting = true;
    s.full_reconnect = s.full_reconnect || full_reconnect;
    s.reason = reason;
    s.reconnect_reason = reconnect_reason;
    return true;
  });
  // `reconnecting` is set, so no second run starts meanwhile.
  if (start) engine_spawn(engine, reconnect_task(engine), "reconnect task");
}

// --- the current session -----------------------------------------------------------------

asio::awaitable<std::expected<CurrentSession, EngineError>> engine_current_session(RtcEngine& engine) {
  CurrentSession current;
  // Waits while a reconnection holds the lock for writing. The caller must keep the returned
  // CurrentSession for as long as it needs the session to stay the current one.
  current.reconnect_guard = co_await engine.reconnect_lock.read();
  // The read guard alone keeps the session current (only a reconnection replaces it), so
  // the state lock is let go at once rather than handed to a caller that may wait.
  const bool closed = engine.read_state([&](const EngineState& s) {
    current.session = s.session;
    return s.closed;
  });
  if (closed) co_return std::unexpected(EngineError::connection(std::string(kEngineClosed)));
  co_return current;
}

// Waits out a running reconnection, so the request goes to the session that is current afterwards,
// and fails once the engine is closed.
asio::awaitable<std::expected<void, EngineError>> engine_send_request(RtcEngine& engine, pb::SignalRequest request) {
  auto current = co_await engine_current_session(engine);
  if (!current) co_return std::unexpected(std::move(current.error()));
  send_signal_request(*current->session->shared(), std::move(request));
  co_return std::expected<void, EngineError>{};
}

// Unlike engine_send_request, takes no reconnect lock and does not look at closed: the request
// goes at once to the session the state holds, even during a reconnection.
void engine_forward_request(RtcEngine& engine, pb::SignalRequest request) {
  auto session = engine.read_state([](const EngineState& s) { return s.session; });
  send_signal_request(*session->shared(), std::move(request));
}

void engine_release_carried_data(RtcEngine& engine) {
  auto session = engine.read_state([](const EngineState& s) { return s.session; });
  // Best effort: without a session nothing happens, and the result of the send is ignored.
  if (session) (void)session->shared()->data_requests.send(dc_request::ReleaseCarried{});
}

asio::awaitable<PublishResult> engine_publish_data(RtcEngine& engine, pb::DataPacket packet, DataPacketKind kind,
                                                   bool sender_given, DataEncryptor encrypt) {
  std::shared_ptr<SessionShared> session;
  {
    // The guard lives only inside this block. If a reconnection replaces the session afterwards,
    // the packet still goes to the one fetched here.
    auto current = co_await engine_current_session(engine);
    if (!current) co_return std::unexpected(std::move(current.error()));
    // The reference is enough from here: waiting for the publisher with the reconnect lock
    // held would hold off the very reconnection that could bring it back.
    session = current->session->shared();
  }
  auto channel = session_data_channel(*session, TransportTarget::Publisher, kind);
  if (!channel) co_return std::unexpected(EngineError::internal("the session has no data channel of that kind"));
  if (auto ready = co_await ensure_publisher_connected(session, *channel); !ready)
    co_return std::unexpected(std::move(ready.error()));
  LocalSender local{ParticipantSid{session->local_sid}, ParticipantIdentity{session->local_identity}};
  // Awaited here rather than returned as an awaitable: this frame's shared_ptr keeps the session
  // alive while the call uses references into it and the raw pointer.
  co_return co_await publish_data_packet(*session->clock, session->data_requests, std::move(packet), kind, sender_given,
                                         std::move(local), std::move(encrypt), session.get());
}

// Holds the engine by shared_ptr, so it stays alive while this waits for the reconnect lock. A
// closed engine ends it without an error.
asio::awaitable<void> engine_publisher_negotiation(std::shared_ptr<RtcEngine> engine) {
  auto current = co_await engine_current_session(*engine);
  if (!current) co_return;
  publisher_negotiation_needed(current->session->shared());
}

}  // namespace vokari::rtc_engine
