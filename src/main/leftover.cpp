#include "src/main/leftover.h"

#include <system_error>

#include "platform/store/held_folder.h"
#include "src/shell/layout.h"

namespace vokari::shell {

void remove_update_leftover(const std::filesystem::path& running_exe) {
  // The folder is walked without following links: a link put on the way to it leaves the
  // file it would lead to alone.
  auto folder = platform::HeldFolder::open_without_links(running_exe.parent_path());
  if (folder) (void)folder->remove(sibling_executable(running_exe.filename(), kOldExecutableExtension).string());
}

}  // namespace vokari::shell
