#pragma once
// Time values the call engine exchanges with other participants and the signalling server.

#include <chrono>
#include <cstdint>

namespace vokari::engine {

// Whole Unix seconds of `t`; 0 when `t` is not later than 1970-01-01.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// Unix time of `t` in milliseconds (whole seconds times 1000 plus the milliseconds of the
// remainder); 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// The current Unix time in whole seconds from the system clock; the time sealed into
// room messages, checked when opening them, and sent in the open request.
std::uint64_t unix_now_seconds();

// The message counter of one running client: set once to the Unix time in milliseconds,
// raised by one before every sealed message (the new value is the one sealed), never
// reset. Starting from the clock keeps it above every value a previous run could have
// used, so receivers' replay tables accept it.
class MessageCounter {
 public:
  explicit MessageCounter(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : value_(unix_millis(start)) {}

  // Raises the counter by one and returns the new value.
  std::uint64_t next() { return ++value_; }
  std::uint64_t current() const { return value_; }

 private:
  std::uint64_t value_;
};

}  // namespace vokari::engine
