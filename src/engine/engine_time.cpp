/*
 * Reads the clock's wall time, not its monotonic time, as Unix seconds.
 */
#include "src/engine/engine_time.h"

namespace vokari::engine {

std::uint64_t unix_now_seconds(const rt::Clock& clock) { return unix_seconds(clock.wall_now()); }

}  // namespace vokari::engine
