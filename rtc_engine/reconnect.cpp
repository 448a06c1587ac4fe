// One reconnection run: up to ten attempts, a resume first unless a full restart is asked
// for, a randomised growing back-off between them that a retry-now signal or the engine's
// close cuts short. The room acknowledges every stage event before the run goes on.
#include <algorithm>
#include <limits>

#include "rtc_engine/engine.h"
#include "utils/log.h"

namespace vokari::rtc_engine {

namespace {

namespace asio = rt::asio;

spdlog::logger& reconnect_lg() { return log::logger("rtc.engine"); }

constexpr std::uint64_t kFirstBackoffCapMs = 300;
constexpr std::uint64_t kBackoffLimitMs = 7000;

// Sends a stage event and waits until the room has acknowledged or dropped it.
template <class Stage>
asio::awaitable<void> send_stage(RtcEngine& engine) {
  return send_acknowledged(engine, [](AckSender tx) { return EngineEvent(Stage{std::move(tx)}); });
}

enum class AttemptKind { Resume, Restart };

// What a failed attempt means for the run: empty to go on, else the run's end.
asio::awaitable<std::optional<EngineError>> on_attempt_failed(const std::shared_ptr<RtcEngine>& engine,
                                                              AttemptKind kind, const EngineError& error) {
  const std::string_view during = kind == AttemptKind::Restart ? "restart" : "resume";
  if (const SignalError* s = error.signal()) {
    if (s->kind == SignalError::Kind::Leave && s->leave &&
        leave_action_from_code(s->leave->action) == LeaveAction::Disconnect) {
      const DisconnectReason reason = disconnect_reason_from_code(s->leave->reason);
      reconnect_lg().warn("server requested disconnect during {}: {}", during, debug_string(reason));
      engine->write_state([](EngineState& st) { st.reconnect_allowed = false; });
      co_await engine_close(engine, reason);
      co_return EngineError::connection(fmt::format("server requested disconnect during {}", during));
    }
    if (s->token_refused()) {
      reconnect_lg().warn("authentication rejected during {} ({}); not retrying", during, error.to_string());
      engine->write_state([](EngineState& st) { st.reconnect_allowed = false; });
      co_await engine_close(engine, DisconnectReason::JoinFailure);
      co_return EngineError::connection("authentication failed during reconnect");
    }
  }
  if (kind == AttemptKind::Restart) {
    reconnect_lg().error("restarting connection failed: {}", error.to_string());
  } else {
    reconnect_lg().error("resuming connection failed: {}", error.to_string());
    engine->write_state([](EngineState& st) { st.full_reconnect = true; });
  }
  co_return std::nullopt;
}

struct RunValues {
  std::string url;
  std::string token;
  std::shared_ptr<room::E2eeManager> e2ee_manager;
  bool resuming_sent = false;
  bool restarting_sent = false;
  // Reliable packets the closed sessions could not confirm, for the next one.
  std::vector<CarriedPacket> carried;
};

// Closes `session` and keeps what its data path could not confirm.
asio::awaitable<void> close_and_carry(std::shared_ptr<RtcSession> session, RunValues& run) {
  const std::shared_ptr<SessionShared> shared = session->shared();
  co_await session_close(std::move(session), DisconnectReason::ClientInitiated);
  for (auto& packet : shared->take_unconfirmed()) run.carried.push_back(std::move(packet));
}

// Hands the carried packets to the new session once its reliable channel is open, ahead of
// anything published there (nobody publishes before the restart takes over).
asio::awaitable<std::expected<void, EngineError>> hand_over_carried(const RtcEngine& engine,
                                                                    const std::shared_ptr<SessionShared>& shared,
                                                                    RunValues& run) {
  if (run.carried.empty()) co_return std::expected<void, EngineError>{};
  if (auto open = co_await ensure_publisher_connected(shared, shared->reliable_channel); !open)
    co_return std::unexpected(std::move(open.error()));
  dc_request::Carry carry{std::exchange(run.carried, {}), shared->local_sid, shared->local_identity,
                          engine.options.hold_carried_data};
  if (!shared->data_requests.send(std::move(carry))) reconnect_lg().error("failed to hand carried data packets over");
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> restart_attempt(const std::shared_ptr<RtcEngine>& engine,
                                                                  RunValues& run, std::uint32_t attempt) {
  if (!run.restarting_sent) {
    run.restarting_sent = true;
    co_await send_stage<event::Restarting>(*engine);
  }
  reconnect_lg().error("restarting connection... attempt: {}", attempt);

  std::shared_ptr<RtcSession> old_session;
  auto old_task = engine->write_state([&](EngineState& s) {
    old_session = s.session;
    return std::exchange(s.engine_task, std::nullopt);
  });
  if (old_task) {
    co_await close_and_carry(std::move(old_session), run);
    old_task->stop = {};
    (void)co_await old_task->handle.join();
  }
  old_session.reset();
  // No close of the old session comes from here on: this restart answers every one that
  // asked for it.
  engine->write_state([](EngineState& s) { s.restart_requested = false; });

  auto made = co_await session_connect(run.url, run.token, engine->options, run.e2ee_manager, engine->env);
  if (!made) co_return std::unexpected(std::move(made.error()));
  // The server lists us again from here: the new session is the engine's to close until
  // it takes over, and one the engine's close has already missed is closed at once.
  const bool closed_meanwhile = engine->write_state([&](EngineState& s) {
    if (!s.closed) s.joining_session = made->session;
    return s.closed;
  });
  if (closed_meanwhile) {
    co_await session_close(made->session, DisconnectReason::ClientInitiated);
    co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
  }
  const std::shared_ptr<SessionShared> shared = made->session->shared();
  // Named, not a temporary of the co_await's full expression (see README: GCC 12 and coroutines).
  std::function<EngineEvent(AckSender)> signal_restarted = [&](AckSender tx) {
    return EngineEvent(event::SignalRestarted{made->join, std::move(tx)});
  };
  co_await send_acknowledged(*engine, std::move(signal_restarted));
  auto connected = co_await wait_pc_connection(shared, rt::Duration::zero(), std::nullopt);
  if (connected) connected = co_await hand_over_carried(*engine, shared, run);
  if (!connected) {
    // The failed session leaves before the next attempt joins.
    if (auto joining = engine->write_state([](EngineState& s) { return std::exchange(s.joining_session, nullptr); }))
      co_await close_and_carry(std::move(joining), run);
    co_return std::unexpected(std::move(connected.error()));
  }

  co_await record_connection_setup_time(*shared);

  EngineTask task = start_engine_task(engine, std::move(made->events));
  const bool taken_over = engine->write_state([&](EngineState& s) {
    if (s.joining_session != made->session) return false;
    s.joining_session.reset();
    s.session = made->session;
    s.full_reconnect = false;
    s.engine_task = std::move(task);
    return true;
  });
  if (!taken_over) {
    // The engine's close took the session meanwhile and closes it; its task ends with it.
    task.stop = {};
    (void)co_await task.handle.join();
    co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
  }
  co_await send_stage<event::Restarted>(*engine);
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<void, EngineError>> resume_attempt(const std::shared_ptr<RtcEngine>& engine,
                                                                 RunValues& run, std::uint32_t attempt) {
  if (!run.resuming_sent) {
    run.resuming_sent = true;
    co_await send_stage<event::Resuming>(*engine);
  }
  reconnect_lg().error("resuming connection... attempt: {}", attempt);
  if (auto resumed = co_await try_resume(engine); !resumed) co_return resumed;
  co_await send_stage<event::Resumed>(*engine);
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<void> backoff(RtcEngine& engine, std::uint32_t attempt) {
  rt::Sleep elapsed(*engine.clock, reconnect_backoff(attempt, engine.clock->wall_now()));
  rt::Notified retry_now = engine.retry_now_notifier.notified();
  rt::Notified closed = engine.close_notifier.notified();
  const auto woken = co_await rt::select(elapsed, retry_now, closed);
  if (woken.index() == 1) reconnect_lg().debug("retry_now signalled, skipping reconnect backoff");
  if (woken.index() == 2) reconnect_lg().debug("engine closed, cancelling reconnect backoff");
}

}  // namespace

rt::Duration reconnect_backoff(std::uint32_t attempt, rt::WallTime wall_now) {
  const std::uint32_t e = attempt == 0 ? 0 : attempt - 1;
  std::uint64_t cap = std::numeric_limits<std::uint64_t>::max();
  if (e < 64 && kFirstBackoffCapMs <= (std::numeric_limits<std::uint64_t>::max() >> e)) cap = kFirstBackoffCapMs << e;
  cap = std::clamp<std::uint64_t>(cap, 1, kBackoffLimitMs);
  const auto since_epoch = wall_now.time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() > 0)
    nanos = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch % std::chrono::seconds(1)).count());
  return std::chrono::milliseconds(nanos % (cap + 1));
}

asio::awaitable<std::expected<void, EngineError>> reconnect_attempts(std::shared_ptr<RtcEngine> engine) {
  RunValues run;
  engine->read_state([&](const EngineState& s) {
    const auto& shared = s.session->shared();
    if (shared->signal_client) {
      run.url = shared->signal_client->url();
      run.token = shared->signal_client->token();
    }
    run.e2ee_manager = shared->e2ee_manager;
  });
  for (std::uint32_t attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    const auto [closed, full] = engine->read_state([](const EngineState& s) {
      return std::pair{s.closed, s.full_reconnect};
    });
    if (closed) co_return std::unexpected(EngineError::connection("attempt canncelled, engine is closed"));
    const AttemptKind kind = full ? AttemptKind::Restart : AttemptKind::Resume;
    // Two statements, not a conditional between two co_awaits (see README: GCC 12 and coroutines).
    std::expected<void, EngineError> result;
    if (kind == AttemptKind::Restart) {
      result = co_await restart_attempt(engine, run, attempt);
    } else {
      result = co_await resume_attempt(engine, run, attempt);
    }
    if (result) co_return result;
    std::optional<EngineError> end = co_await on_attempt_failed(engine, kind, result.error());
    if (end) co_return std::unexpected(std::move(*end));
    co_await backoff(*engine, attempt);
  }
  co_return std::unexpected(EngineError::connection(fmt::format("failed to reconnect after {}", kReconnectAttempts)));
}

asio::awaitable<void> reconnect_task(std::shared_ptr<RtcEngine> engine) {
  // However the run ends, this task aborted at any of its waits included, the mark that a
  // run is under way goes while the reconnect lock is still held: a close reported after
  // it starts a run of its own.
  struct RunEnd {
    RtcEngine& engine;
    rt::RwLockGuard guard;
    bool marked = true;
    ~RunEnd() {
      if (marked) engine.write_state([](EngineState& s) { clear_mark(s); });
      guard.unlock();
    }
    static void clear_mark(EngineState& s) {
      s.reconnecting = false;
      s.restart_requested = false;
    }
    // After attempts that succeeded: true when the run ends here (its mark is gone), false
    // when a close asking for a full reconnection came meanwhile and restarts follow. One
    // step, so a close is either seen here or starts a run of its own.
    bool end_after_success() {
      return engine.write_state([this](EngineState& s) {
        if (s.restart_requested && s.reconnect_allowed && !s.closed) {
          s.full_reconnect = true;
          return false;
        }
        clear_mark(s);
        marked = false;
        return true;
      });
    }
  } run{*engine, {}};
  run.guard = co_await engine->reconnect_lock.write();
  rt::Notified closed = engine->close_notifier.notified();
  for (;;) {
    auto attempts = rt::spawn(engine->executor, reconnect_attempts(engine), "reconnect attempts");
    // An abort of this task ends the attempt in progress at its next wait; dropping the
    // handle alone would leave the attempts running without the lock.
    struct StopAttempts {
      decltype(attempts)& handle;
      ~StopAttempts() { handle.abort(); }
    } stop_attempts{attempts};
    auto outcome = co_await rt::select(closed, attempts);
    if (outcome.index() == 0) {
      reconnect_lg().debug("reconnection cancelled");
      // The attempt in progress is dropped at its next wait.
      attempts.abort();
      (void)co_await attempts.join();
    } else if (auto& ended = std::get<1>(outcome); ended && *ended) {
      if (!run.end_after_success()) {
        reconnect_lg().warn("the server asked for a full reconnection during the reconnection; restarting");
        continue;
      }
      reconnect_lg().info("RtcEngine successfully recovered");
    } else {
      reconnect_lg().error("failed to reconnect to the rarizur room");
      const auto [is_closed, reason] = engine->read_state([](const EngineState& s) {
        return std::pair{s.closed, s.reason};
      });
      if (!is_closed) co_await engine_close(engine, reason);
    }
    co_return;
  }
}

}  // namespace vokari::rtc_engine
