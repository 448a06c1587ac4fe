#pragma once
// Tasks: `spawn` starts a coroutine on its own strand of the given executor (so the task's
// steps never run two at a time, while different tasks run in parallel) and returns a
// join handle.
//
// The join handle reports how the task ended: its value, `Cancelled` after `abort`, or
// `Failed` with the text of the exception that ended it (such an abnormal end is also
// logged, whether or not anyone joins). Dropping the handle detaches the task.

#include "utils/async/wait.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

namespace vokari::rt {

struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string what;
};

namespace detail {

template <class T>
struct TaskState {
  TaskState(asio::strand<asio::any_io_executor> s, std::string n) : strand(std::move(s)), name(std::move(n)) {}
  std::mutex mutex;
  std::optional<std::expected<T, JoinError>> result;
  bool taken = false;
  WaitList waiters;
  asio::cancellation_signal signal;
  asio::strand<asio::any_io_executor> strand;
  std::string name;

  void finish(std::expected<T, JoinError> r) {
    std::lock_guard lock(mutex);
    result.emplace(std::move(r));
    waiters.wake_all();
  }
};

// Turns the exception that ended a task into its JoinError, logging a failure.
JoinError task_ended_by(std::exception_ptr e, const std::string& name);

// The executor a new strand is made on: never a strand itself, so that a task spawned
// from another task runs in parallel with it.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

template <class F>
struct task_result;
template <class T, class E>
struct task_result<asio::awaitable<T, E>> {
  using type = T;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  using value_type = std::expected<T, JoinError>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  // How the task ended. Taken once; a second join reports `Failed` "already joined".
  asio::awaitable<value_type> join() { return rt::wait(*this); }

  // Asks the task to stop: its current or next wait ends with a cancellation.
  void abort() const {
    if (!state_) return;
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value() || state_->taken;
  }

  explicit operator bool() const { return state_ != nullptr; }

  std::optional<value_type> try_take() {
    if (!state_) return value_type(std::unexpected(JoinError{JoinError::Kind::Failed, "no task"}));
    std::lock_guard lock(state_->mutex);
    if (state_->result) {
      value_type v(std::move(*state_->result));
      state_->result.reset();
      state_->taken = true;
      return v;
    }
    if (state_->taken) return value_type(std::unexpected(JoinError{JoinError::Kind::Failed, "already joined"}));
    return std::nullopt;
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (!state_) return w->fire();
    std::lock_guard lock(state_->mutex);
    if (state_->result || state_->taken) return w->fire();
    state_->waiters.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(w);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on the given strand, shared with other work that must not run at the
// same time (for example every operation on one socket).
template <class Task>
auto spawn_on(const asio::strand<asio::any_io_executor>& strand, Task task, std::string name = "task") {
  if constexpr (detail::is_awaitable<Task>::value) {
    return spawn_on(
        strand, [t = std::move(task)]() mutable { return std::move(t); }, std::move(name));
  } else {
    using T = typename detail::task_result<std::invoke_result_t<Task&>>::type;
    auto state = std::make_shared<detail::TaskState<T>>(strand, std::move(name));
    auto body = [state, f = std::move(task)]() mutable -> asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await f();
        state->finish({});
      } else {
        state->finish(co_await f());
      }
    };
    asio::co_spawn(strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                     if (e) state->finish(std::unexpected(detail::task_ended_by(e, state->name)));
                   }));
    return JoinHandle<T>(std::move(state));
  }
}

// Starts `task`: an awaitable, or a callable returning one (kept alive while it runs —
// use this form for lambdas with captures), on a new strand of `executor`.
template <class Task>
auto spawn(const asio::any_io_executor& executor, Task task, std::string name = "task") {
  return spawn_on(asio::make_strand(detail::base_executor(executor)), std::move(task), std::move(name));
}

}  // namespace vokari::rt
