#pragma once
// Queues between tasks: the unbounded multi-producer queue, the one-shot and the watch.
//
// Unbounded queue (`make_queue`): senders are copied freely; there is one receiver.
//  - `send` never waits. When the receiver is gone the item is dropped and `send` returns
//    false, so the caller may report it or not.
//  - When the last sender is gone the queue is closed, but every item already queued is
//    still received; only then does the receiver see the end (an empty optional).
//
// One-shot (`make_oneshot`): one value, once. The receiver sees an empty optional when the
// sender went away without sending.
//
// Watch (`make_watch`): the latest value of something, with change notification; used as
// the close signal of a group of tasks (`make_watch(false)`, then `send(true)`).

#include "utils/async/wait.h"

#include <deque>

namespace vokari::rt {

namespace detail {

template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : state_(o.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : state_(std::move(o.state_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues `item`. Returns false, dropping the item, when the receiver is gone (or this
  // sender was reset).
  bool send(T item) const { return push(std::move(item), false); }

  // As `send`, for a task that passes the item on and then waits itself: a waiting
  // receiver on the same context resumes on this thread once the running handler returns,
  // rather than on a sleeping thread woken for it.
  bool send_here(T item) const { return push(std::move(item), true); }

  // Gives up this sender; the last one to go closes the queue.
  void reset() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.wake_all(woken);
    }
    state_.reset();
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  bool push(T item, bool here) const {
    if (!state_) return false;
    detail::Wakeups woken(here);
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->waiters.wake_all(woken);
    return true;
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  // An item, or empty once the queue is closed and drained.
  using value_type = std::optional<T>;

  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // The next item; empty once every sender is gone and nothing is left.
  asio::awaitable<std::optional<T>> recv() { return rt::wait(*this); }

  // The outer optional is empty when nothing is ready yet.
  std::optional<value_type> try_take() {
    if (!state_) return value_type{};
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      value_type v(std::move(state_->items.front()));
      state_->items.pop_front();
      return v;
    }
    if (state_->senders == 0) return value_type{};
    return std::nullopt;
  }

  // Items waiting now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // True once every sender is gone (items may still be waiting).
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

  // Gives up the receiver: queued items are dropped and later sends fail.
  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (!state_) return w->fire();
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty() || state_->senders == 0) return w->fire();
    state_->waiters.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(w);
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Hands over the value. Returns false, dropping it, when the receiver is gone or a
  // value was sent already.
  bool send(T value) {
    if (!state_) return false;
    bool ok = false;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->value.emplace(std::move(value));
        ok = true;
      }
      state_->sender_alive = false;
      state_->waiters.wake_all(woken);
    }
    state_.reset();
    return ok;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  void reset() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.wake_all(woken);
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  // The value, or empty when the sender went away without one (or it was taken already).
  using value_type = std::optional<T>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { reset(); }

  asio::awaitable<std::optional<T>> recv() { return rt::wait(*this); }

  std::optional<value_type> try_take() {
    if (!state_) return value_type{};
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      value_type v(std::move(*state_->value));
      state_->value.reset();
      state_->taken = true;
      return v;
    }
    if (!state_->sender_alive || state_->taken) return value_type{};
    return std::nullopt;
  }

  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->value.reset();
    }
    state_.reset();
  }

  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    if (!state_) return w->fire();
    std::lock_guard lock(state_->mutex);
    if (state_->value || !state_->sender_alive || state_->taken) return w->fire();
    state_->waiters.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(w);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      reset();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~WatchSender() { reset(); }

  // Stores a new value and wakes every receiver.
  void send(T value) {
    if (!state_) return;
    detail::Wakeups woken;
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.wake_all(woken);
  }

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  void reset() {
    if (!state_) return;
    {
      detail::Wakeups woken;
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->waiters.wake_all(woken);
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

// Receivers are copied freely; each copy keeps its own "seen" mark.
template <class T>
class WatchReceiver {
 public:
  // As a source: true when a value not seen yet is there (it is marked seen), false once
  // the sender is gone and every value was seen.
  using value_type = bool;

  WatchReceiver() = default;

  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Waits for a value not seen yet; false when the sender is gone instead.
  asio::awaitable<bool> changed() { return rt::wait(*this); }

  // Waits until the value satisfies `pred`; false when the sender goes away first.
  template <class Pred>
  asio::awaitable<bool> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        if (pred(state_->value)) co_return true;
      }
      if (!co_await changed()) co_return false;
    }
  }

  std::optional<value_type> try_take() {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (!state_->sender_alive) return false;
    return std::nullopt;
  }

  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_ || !state_->sender_alive) return w->fire();
    state_->waiters.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(w);
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace vokari::rt
