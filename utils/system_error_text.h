#pragma once
// A system error (a file, a folder, a process) as the window says it: in Spanish, for the
// common causes a person can act on; any other one by its number.

#include <string>
#include <system_error>

namespace vokari {

std::string system_error_text(const std::error_code& ec);

}  // namespace vokari
