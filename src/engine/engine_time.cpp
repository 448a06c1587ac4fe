#include "src/engine/engine_time.h"

namespace vokari::engine {

std::uint64_t unix_now_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace vokari::engine
