#pragma once
// Fault stops: a value that can only be wrong through a fault of the program itself
// stops the program with a fixed text. All of them go through this one function.

#include <string_view>

namespace vokari {

// Logs `text` at the error level on the "fault" logger, flushes, and aborts.
[[noreturn]] void fault_stop(std::string_view text);

}  // namespace vokari
