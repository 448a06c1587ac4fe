#include "src/main/leftover.h"

#include <system_error>

#include "src/shell/layout.h"

namespace vokari::shell {

void remove_update_leftover(const std::filesystem::path& running_exe) {
  std::error_code ignored;
  std::filesystem::remove(sibling_executable(running_exe, kOldExecutableExtension), ignored);
}

}  // namespace vokari::shell
