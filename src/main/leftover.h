#pragma once
// The previous executable a self-update leaves beside the running one.

#include <filesystem>

namespace vokari::shell {

// Deletes `Vokari.anterior` beside `running_exe` (its path with the extension
// "anterior"). Every failure, a missing file included, is ignored.
void remove_update_leftover(const std::filesystem::path& running_exe);

}  // namespace vokari::shell
