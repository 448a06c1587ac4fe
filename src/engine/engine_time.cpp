#include "src/engine/engine_time.h"

namespace vokari::engine {

std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) { return unix_millis(t) / 1000; }

std::uint64_t unix_now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace vokari::engine
