#pragma once
// Notification and locks between tasks.
//
// Notify: `notify_all` wakes every task waiting at that moment and stores nothing;
// `notify_one` wakes one waiting task, or, when none waits, stores one permit that the
// next wait takes at once (at most one permit is ever stored).
//
// AsyncMutex and RwLock are held across waits by tasks (never by threads that block);
// the guards release them. RwLock lets a waiting writer go before new readers.

#include "utils/async/wait.h"

namespace vokari::rt {

class Notify;

// One wait on a Notify, as a source for `select`. Created before the condition it guards
// is checked, it also sees a `notify_all` made between its creation and the wait.
class Notified {
 public:
  using value_type = std::monostate;
  explicit Notified(Notify& n);
  std::optional<value_type> try_take();
  void subscribe(const std::shared_ptr<detail::Waiter>& w);
  void unsubscribe(const detail::Waiter* w);

 private:
  Notify* notify_;
  std::uint64_t generation_;
};

class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  Notified notified() { return Notified(*this); }
  asio::awaitable<void> wait();

  bool has_permit() const;

 private:
  friend class Notified;
  mutable std::mutex mutex_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
  detail::WaitList waiters_;
};

// ---------------------------------------------------------------------------------------

class AsyncMutex;

class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  using value_type = AsyncMutexGuard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncMutexGuard> lock() { return rt::wait(*this); }
  std::optional<AsyncMutexGuard> try_lock() { return try_take(); }

  std::optional<AsyncMutexGuard> try_take();
  void subscribe(const std::shared_ptr<detail::Waiter>& w);
  void unsubscribe(const detail::Waiter* w);

 private:
  friend class AsyncMutexGuard;
  void release();
  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// ---------------------------------------------------------------------------------------

class RwLock;

class [[nodiscard]] RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), write_(o.write_) {}
  RwLockGuard& operator=(RwLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
      write_ = o.write_;
    }
    return *this;
  }
  ~RwLockGuard() { unlock(); }
  void unlock();
  bool owns_lock() const { return lock_ != nullptr; }

 private:
  friend class RwLock;
  RwLockGuard(RwLock* l, bool write) : lock_(l), write_(write) {}
  RwLock* lock_ = nullptr;
  bool write_ = false;
};

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<RwLockGuard> read();
  asio::awaitable<RwLockGuard> write();
  std::optional<RwLockGuard> try_read();
  std::optional<RwLockGuard> try_write();

 private:
  friend class RwLockGuard;
  struct Attempt;
  void release(bool write);
  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t writers_waiting_ = 0;
  detail::WaitList waiters_;
};

}  // namespace vokari::rt
