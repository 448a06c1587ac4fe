#pragma once
// Time values the call engine exchanges with other participants and the signalling server.

#include <chrono>
#include <cstdint>

#include "utils/async/clock.h"

namespace vokari::engine {

using rt::unix_millis;
using rt::unix_seconds;

// The clock's Unix time in whole seconds (0 before 1970): the time sealed into room
// messages, checked when opening them, and sent in the open request.
std::uint64_t unix_now_seconds(const rt::Clock& clock);

// The message counter of one running client: set once to the Unix time in milliseconds,
// raised by one before every sealed message (the new value is the one sealed), never
// reset. Starting from the clock keeps it above every value a previous run could have
// used, so receivers' replay tables accept it.
class MessageCounter {
 public:
  explicit MessageCounter(const rt::Clock& clock) : value_(clock.unix_millis()) {}
  explicit MessageCounter(std::chrono::system_clock::time_point start) : value_(unix_millis(start)) {}

  // Raises the counter by one and returns the new value.
  std::uint64_t next() { return ++value_; }
  std::uint64_t current() const { return value_; }

 private:
  std::uint64_t value_;
};

}  // namespace vokari::engine
