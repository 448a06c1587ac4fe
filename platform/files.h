#pragma once
// Files that only their owner may read.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vokari::platform {

// Writes `content` as the whole of `path`, replacing an existing file, with access for
// the owner only (mode 0600, also when the file existed with a wider mode). A symbolic
// link at `path` is refused.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace vokari::platform
