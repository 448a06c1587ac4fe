#pragma once
// Time as a plain worker thread keeps it: a monotonic now and a blocking sleep. Threads
// that pace themselves take a `ThreadClock&`; tests pass a ManualThreadClock, whose sleeps
// return at once and move its time, so pacing rules are tested without sleeping.

#include <chrono>
#include <thread>
#include <vector>

namespace vokari {

class ThreadClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  virtual ~ThreadClock() = default;
  virtual Time now() const = 0;
  virtual void sleep_for(std::chrono::microseconds d) = 0;
};

class SystemThreadClock final : public ThreadClock {
 public:
  Time now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
};

// For one thread: every sleep is recorded and advances the time by its length.
class ManualThreadClock final : public ThreadClock {
 public:
  Time now() const override { return now_; }
  void sleep_for(std::chrono::microseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  // Time passing without a sleep (work being done).
  void advance(std::chrono::microseconds d) { now_ += d; }

  std::vector<std::chrono::microseconds> sleeps;

 private:
  Time now_ = Time(std::chrono::seconds(100));
};

}  // namespace vokari
