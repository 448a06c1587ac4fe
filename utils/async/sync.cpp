/*
 * Each wait here is a loop between two steps under the primitive's mutex: `try_take` changes the
 * state if it can, and `subscribe` checks that state again before queuing the waiter. The second
 * check catches a change made between the two, which would otherwise wake nobody. Being woken
 * grants nothing: the waiter goes back to `try_take` and may find another task was quicker. Guards
 * lead back here through `unlock`, which calls `release` to free the state and wake waiters.
 */
#include "utils/async/sync.h"

namespace vokari::rt {

// --- Notify ------------------------------------------------------------------------------

Notified::Notified(Notify& n) : notify_(&n) {
  std::lock_guard lock(n.mutex_);
  generation_ = n.generation_;
}

std::optional<Notified::value_type> Notified::try_take() {
  std::lock_guard lock(notify_->mutex_);
  // The generation is compared first, so a `notify_all` leaves a stored permit alone. Several
  // broadcasts count as one: going from 3 to 5 yields a single take.
  if (notify_->generation_ != generation_) {
    generation_ = notify_->generation_;
    return std::monostate{};
  }
  if (notify_->permit_) {
    notify_->permit_ = false;
    return std::monostate{};
  }
  return std::nullopt;
}

void Notified::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(notify_->mutex_);
  // Firing under the lock is fine here: `wait_ready` arms the waiter only after subscribing, so
  // this merely records the wake-up.
  if (notify_->generation_ != generation_ || notify_->permit_) return w->fire();
  notify_->waiters_.add(w);
}

void Notified::unsubscribe(const detail::Waiter* w) {
  detail::Wakeups woken;
  std::lock_guard lock(notify_->mutex_);
  notify_->waiters_.remove(w);
  // A waiter woken for the permit may have taken something else instead: hand the
  // wake-up on, so the permit does not sit unseen while others wait.
  if (notify_->permit_) notify_->waiters_.wake_one(woken);
}

void Notify::notify_one() {
  detail::Wakeups woken;
  std::lock_guard lock(mutex_);
  // Set even when a waiter is woken, since that waiter collects the permit through `try_take`.
  permit_ = true;
  waiters_.wake_one(woken);
}

void Notify::notify_all() {
  detail::Wakeups woken;
  std::lock_guard lock(mutex_);
  ++generation_;
  waiters_.wake_all(woken);
}

bool Notify::has_permit() const {
  std::lock_guard lock(mutex_);
  return permit_;
}

asio::awaitable<void> Notify::wait() {
  Notified n(*this);
  co_await rt::wait(n);
}

// --- AsyncMutex ----------------------------------------------------------------------------

void AsyncMutexGuard::unlock() {
  // Clearing the pointer first makes a second `unlock`, or the destructor after it, do nothing.
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

std::optional<AsyncMutexGuard> AsyncMutex::try_take() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncMutexGuard(this);
}

void AsyncMutex::subscribe(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(mutex_);
  if (!locked_) return w->fire();
  waiters_.add(w);
}

void AsyncMutex::unsubscribe(const detail::Waiter* w) {
  detail::Wakeups woken;
  std::lock_guard lock(mutex_);
  waiters_.remove(w);
  if (!locked_) waiters_.wake_one(woken);
}

void AsyncMutex::release() {
  detail::Wakeups woken;
  std::lock_guard lock(mutex_);
  // The lock is not handed to the woken waiter, so a newcomer may take it first.
  locked_ = false;
  waiters_.wake_one(woken);
}

// --- RwLock --------------------------------------------------------------------------------

void RwLockGuard::unlock() {
  if (auto* l = std::exchange(lock_, nullptr)) l->release(write_);
}

struct RwLock::Attempt {
  using value_type = RwLockGuard;
  RwLock* lock;
  bool write;

  std::optional<RwLockGuard> try_take() {
    std::lock_guard g(lock->mutex_);
    if (!ready()) return std::nullopt;
    if (write)
      lock->writer_ = true;
    else
      ++lock->readers_;
    return RwLockGuard(lock, write);
  }
  // Under the lock's mutex. A waiting writer keeps new readers out.
  bool ready() const {
    if (write) return !lock->writer_ && lock->readers_ == 0;
    return !lock->writer_ && lock->writers_waiting_ == 0;
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard g(lock->mutex_);
    if (ready()) return w->fire();
    lock->waiters_.add(w);
  }
  void unsubscribe(const detail::Waiter* w) {
    std::lock_guard g(lock->mutex_);
    // No wake-up is passed on here, because `release` and `Leave` wake all waiters anyway.
    lock->waiters_.remove(w);
  }
};

asio::awaitable<RwLockGuard> RwLock::read() {
  Attempt a{this, false};
  co_return co_await rt::wait(a);
}

asio::awaitable<RwLockGuard> RwLock::write() {
  Attempt a{this, true};
  if (auto g = a.try_take()) co_return std::move(*g);
  {
    std::lock_guard g(mutex_);
    // Counted only once the first try has failed; from here `ready` refuses new readers.
    ++writers_waiting_;
  }
  struct Leave {
    RwLock* l;
    // Runs on success and on cancellation alike; a count left behind would shut readers out for
    // good. On success `writer_` is already set, so the woken readers just queue again.
    ~Leave() {
      detail::Wakeups woken;
      std::lock_guard g(l->mutex_);
      --l->writers_waiting_;
      l->waiters_.wake_all(woken);  // readers held back by this writer may go
    }
  } leave{this};
  co_return co_await rt::wait(a);
}

std::optional<RwLockGuard> RwLock::try_read() { return Attempt{this, false}.try_take(); }
std::optional<RwLockGuard> RwLock::try_write() { return Attempt{this, true}.try_take(); }

void RwLock::release(bool write) {
  detail::Wakeups woken;
  std::lock_guard g(mutex_);
  if (write)
    writer_ = false;
  else
    --readers_;
  // Waking one could pick a reader that a waiting writer holds back, and the wake-up would be
  // lost.
  waiters_.wake_all(woken);
}

}  // namespace vokari::rt
