#pragma once
// The queue between a media-library sink (producer, on the library's thread) and one
// consumer. Never blocks the producer: a bounded queue drops its oldest item when full;
// an unbounded one grows. A consumer polls with a waker (woken once by the next item or
// by close) or waits on a thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "utils/log.h"

namespace vokari::media {

struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
template <class T>
using Poll = std::variant<T, EndOfStream, Pending>;
using Waker = std::function<void()>;

template <class T>
class FrameQueue {
 public:
  // capacity 0: unbounded. Otherwise at most `capacity` items; the oldest one goes when
  // a new one arrives at a full queue, and counts as dropped. The warning `overflow_text`
  // ({} stands for the total) is logged on the first drop and on every 100th.
  FrameQueue(std::size_t capacity, std::string logger_name, std::string overflow_text)
      : capacity_(capacity),
        logger_name_(std::move(logger_name)),
        overflow_text_(std::move(overflow_text)) {}

  // Producer side. Returns false when the queue is closed (the item is dropped).
  bool push(T item) {
    uint64_t dropped_now = 0;
    {
      std::unique_lock lock(mutex_);
      // Checked under the lock: nothing is queued after close emptied the queue.
      if (closed_.load()) return false;
      if (capacity_ != 0 && items_.size() >= capacity_) {
        // Dropped under the lock: releasing an item takes no lock of ours.
        items_.pop_front();
        dropped_now = dropped_.fetch_add(1) + 1;
      }
      items_.push_back(std::move(item));
    }
    if (dropped_now == 1 || (dropped_now != 0 && dropped_now % 100 == 0)) {
      log::logger(logger_name_).warn(fmt::runtime(overflow_text_), dropped_now);
    }
    wake();
    return true;
  }

  // Consumer side.
  Poll<T> poll_next(const Waker& waker) {
    if (auto item = take()) return std::move(*item);
    if (closed_.load()) return EndOfStream{};
    {
      std::lock_guard lock(waker_mutex_);
      waker_ = waker;
    }
    if (auto item = take()) {
      std::lock_guard lock(waker_mutex_);
      waker_ = nullptr;
      return std::move(*item);
    }
    if (closed_.load()) return EndOfStream{};
    return Pending{};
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
      std::lock_guard lock(mutex_);
      closed_.store(true);
      gone.swap(items_);
    }
    wake();
  }  // queued items are released here, outside the lock

  bool closed() const { return closed_.load(); }
  uint64_t dropped() const { return dropped_.load(); }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  void wake() {
    Waker w;
    {
      std::lock_guard lock(waker_mutex_);
      w = std::exchange(waker_, nullptr);
    }
    {
      std::lock_guard lock(mutex_);  // pairs with the predicate check in wait_next
    }
    cv_.notify_all();
    if (w) w();
  }

  const std::size_t capacity_;
  const std::string logger_name_;
  const std::string overflow_text_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> closed_{false};
  std::mutex waker_mutex_;
  Waker waker_;
};

}  // namespace vokari::media
