#pragma once
// A count of what has arrived at a receiver, for the data benchmarks: the sender's side
// waits until a count is reached.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vokari::bench {

class Arrivals {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++messages_;
    }
    cv_.notify_all();
  }
  std::uint64_t now() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // False when `n` is not reached within 60 s.
  bool wait_for(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return messages_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t messages_ = 0;
};

}  // namespace vokari::bench
