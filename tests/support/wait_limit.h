#pragma once
// Limits on the waits of the test rigs that only a fault makes long: a round trip to an X
// server that stopped answering, a window thread stuck in its start, a future nobody sets.
// A thread blocked in such a wait can be neither joined nor left behind, so when a limit
// passes the program stops where it stands: it names the wait, and the test, the stacks of
// its threads and the processes it started when the hang report is linked in, and ends
// with status 3. Without this, such a case runs until the program's whole time limit.
// (Test programs and benchmarks alike: nothing here needs the test framework.)
//
//   WaitLimit limit("the X server's answer to XGetImage", 60s);   // for this scope
//   auto v = get_within(future, 60s, "the window thread's start");

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vokari::testkit {

// Prints the running test's name, every thread's stack and the processes the test started
// (tests/support/hang_report.cpp; absent from the programs it is not linked into).
[[gnu::weak]] void print_hang_details();

class WaitLimit {
 public:
  WaitLimit(std::string what, std::chrono::steady_clock::duration limit) {
    id_ = watchdog().add(std::move(what), limit);
  }
  ~WaitLimit() { watchdog().remove(id_); }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  class Watchdog {
   public:
    ~Watchdog() {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      wake_.notify_all();
      if (thread_.joinable()) thread_.join();
    }
    std::uint64_t add(std::string what, std::chrono::steady_clock::duration limit) {
      std::lock_guard lock(mutex_);
      if (!thread_.joinable()) thread_ = std::thread([this] { watch(); });
      const std::uint64_t id = next_++;
      const auto deadline = std::chrono::steady_clock::now() + limit;
      const bool earliest = waits_.empty() || deadline < earliest_deadline();
      waits_.emplace(id,
                     Wait{std::move(what), deadline, std::chrono::duration_cast<std::chrono::seconds>(limit).count()});
      if (earliest) wake_.notify_all();
      return id;
    }
    void remove(std::uint64_t id) {
      std::lock_guard lock(mutex_);
      waits_.erase(id);
    }

   private:
    struct Wait {
      std::string what;
      std::chrono::steady_clock::time_point deadline;
      long long seconds;
    };
    std::chrono::steady_clock::time_point earliest_deadline() const {
      auto earliest = std::chrono::steady_clock::time_point::max();
      for (const auto& [id, w] : waits_) earliest = std::min(earliest, w.deadline);
      return earliest;
    }
    void watch() {
      std::unique_lock lock(mutex_);
      while (!done_) {
        if (waits_.empty()) {
          wake_.wait(lock);
          continue;
        }
        const auto earliest = earliest_deadline();
        if (std::chrono::steady_clock::now() < earliest) {
          wake_.wait_until(lock, earliest);
          continue;
        }
        for (const auto& [id, w] : waits_) {
          if (w.deadline > std::chrono::steady_clock::now()) continue;
          std::fprintf(stderr,
                       "\n%s has not ended within %lld s: only a fault takes that long; the program stops here.\n",
                       w.what.c_str(), w.seconds);
          break;
        }
        std::fflush(stderr);
        if (print_hang_details != nullptr) print_hang_details();
        std::fflush(stderr);
        std::_Exit(3);
      }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::uint64_t, Wait> waits_;
    std::uint64_t next_ = 0;
    bool done_ = false;
    std::thread thread_;
  };
  static Watchdog& watchdog() {
    static Watchdog w;
    return w;
  }

  std::uint64_t id_ = 0;
};

// A round trip to a private X server takes milliseconds; only a server that stopped
// answering takes a minute.
inline constexpr std::chrono::seconds kXLimit{60};

inline WaitLimit x_round_trip(const char* what) {
  return WaitLimit(std::string("the X server's answer to ") + what, kXLimit);
}

// The future's value, or the program stopped (see above) when it is not ready within `limit`.
template <class T>
T get_within(std::future<T>& f, std::chrono::steady_clock::duration limit, std::string what) {
  WaitLimit guard(std::move(what), limit);
  return f.get();
}

}  // namespace vokari::testkit
