#pragma once
// Listeners of the logging facade's level (utils/log.h), for the few parts that keep
// something running only while a level shows its lines.

#include <functional>

namespace vokari::log {

// Calls `listener` after every change of the process-wide level (on the thread that made
// it, with no lock of this facade held); it reads the level itself with `level()`. Kept
// until the process ends: for sinks that cost something while nothing would be shown.
void add_level_listener(std::function<void()> listener);

}  // namespace vokari::log
