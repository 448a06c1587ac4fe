#pragma once
// Runs an action once, a fixed delay after the last of a burst of calls.
//
// Creating a debouncer starts its task and the first wait. Each `call` restarts the wait;
// when `delay` passes without a call the action runs once and the task ends. The wait
// looks at the cancel signal, the calls and the deadline in a random order each time, so
// none of them starves the others.
//
// The calls are taken only while the wait lasts: once the deadline has passed (the action
// is about to run, runs or ran) or the debouncer was cancelled, `call` refuses, so a caller
// whose call came too late knows that the run it wanted will not come from this debouncer
// and starts a new one. A call that was accepted came before the action began.
//
// Dropping the debouncer cancels it. A cancel ends the wait without running the action, even
// when the deadline has passed meanwhile; an action that is already running goes on to its
// end. The clock must outlive the task.

#include <functional>
#include <variant>

#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"

namespace vokari {

class Debouncer {
 public:
  using Action = std::move_only_function<rt::asio::awaitable<void>()>;

  Debouncer(const rt::asio::any_io_executor& executor, rt::Clock& clock, rt::Duration delay, Action action);
  Debouncer(Debouncer&&) noexcept = default;
  // The debouncer assigned over is cancelled.
  Debouncer& operator=(Debouncer&&) noexcept = default;
  ~Debouncer() = default;  // dropping the cancel sender cancels

  // Restarts the wait. False, doing nothing, when the wait is over.
  bool call() const;
  // True once the wait is over (the deadline passed or the debouncer was cancelled).
  bool ended() const;
  // Ends the wait without running the action (unless the deadline has passed already).
  void cancel();

  // The task: ends after the action, or at once after a cancel.
  rt::JoinHandle<void>& task() { return task_; }

 private:
  rt::Clock* clock_;
  rt::OneshotSender<std::monostate> cancel_;
  rt::QueueSender<rt::MonoTime> calls_;
  rt::JoinHandle<void> task_;
};

}  // namespace vokari
