#pragma once
// The queue between a media-library sink (producer, on the library's thread) and one
// consumer. Never blocks the producer: a bounded queue drops its oldest item when full;
// an unbounded one grows. For a task it is a source of the runtime (utils/async/wait.h):
// `try_take` gives an item, or none at the end of the stream, and the queue wakes its
// subscribed waiters on every item and on close. A thread waits with `wait_next`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "utils/async/wait.h"
#include "utils/log.h"

namespace vokari::media {

template <class T>
class FrameQueue {
 public:
  // An item, or none once the queue is closed.
  using value_type = std::optional<T>;

  // capacity 0: unbounded. Otherwise at most `capacity` items; the oldest one goes when
  // a new one arrives at a full queue, and counts as dropped. The warning `overflow_text`
  // ({} stands for the total) is logged on the first drop and on every 100th.
  FrameQueue(std::size_t capacity, std::string logger_name, std::string overflow_text)
      : capacity_(capacity), logger_name_(std::move(logger_name)), overflow_text_(std::move(overflow_text)) {}

  // Producer side. Returns false when the queue is closed (the item is dropped).
  bool push(T item) {
    uint64_t dropped_now = 0;
    {
      rt::detail::Wakeups woken;  // fired after the lock is released
      std::unique_lock lock(mutex_);
      // Checked under the lock: nothing is queued after close emptied the queue.
      if (closed_.load()) return false;
      if (capacity_ != 0 && items_.size() >= capacity_) {
        // Dropped under the lock: releasing an item takes no lock of ours.
        items_.pop_front();
        dropped_now = dropped_.fetch_add(1) + 1;
      }
      items_.push_back(std::move(item));
      waiters_.wake_all(woken);
    }
    cv_.notify_all();
    if (dropped_now == 1 || (dropped_now != 0 && dropped_now % 100 == 0)) {
      log::logger(logger_name_).warn(fmt::runtime(overflow_text_), dropped_now);
    }
    return true;
  }

  // Consumer side, as a source: the outer optional is empty when nothing is there yet.
  std::optional<value_type> try_take() {
    std::optional<value_type> out;
    std::lock_guard lock(mutex_);
    if (!items_.empty()) {
      out.emplace(std::in_place, std::move(items_.front()));
      items_.pop_front();
    } else if (closed_.load()) {
      out.emplace();  // the end of the stream
    }
    return out;
  }

  // Fires at once when an item is there or the queue is closed; otherwise on the next
  // item or on close.
  void subscribe(const std::shared_ptr<rt::detail::Waiter>& w) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !closed_.load()) {
        waiters_.add(w);
        return;
      }
    }
    w->fire();
  }
  void unsubscribe(const rt::detail::Waiter* w) {
    std::lock_guard lock(mutex_);
    waiters_.remove(w);
  }

  // Waits up to `timeout` for an item; none at the end of the stream or on timeout.
  std::optional<T> wait_next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_.load(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Ends the stream: wakes the waiting consumer, drops every queued item.
  void close() {
    std::deque<T> gone;
    {
      rt::detail::Wakeups woken;
      std::lock_guard lock(mutex_);
      closed_.store(true);
      gone.swap(items_);
      waiters_.wake_all(woken);
    }
    cv_.notify_all();
  }  // queued items are released here, outside the lock

  bool closed() const { return closed_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  const std::string logger_name_;
  const std::string overflow_text_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  rt::detail::WaitList waiters_;
};

}  // namespace vokari::media
