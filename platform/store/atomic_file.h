#pragma once
// Owner-only folders and files written so that a crash never leaves half a file.

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace vokari::platform {

// Creates `dir` with every missing parent. The folder itself is made (or, when it exists,
// set) owner-only, mode 0700; parents get the usual mode. A symbolic link or a file at
// `dir` is refused.
std::error_code create_private_dir(const std::filesystem::path& dir);

// Test seam of `write_file_atomically`: runs after the temporary file is complete and
// synced, just before the rename.
using BeforeRename = std::function<void(const std::filesystem::path& temporary)>;

// Replaces `path` by `content` atomically: a temporary file beside it (mode 0600) is
// written, synced, and renamed over `path`, and the folder is synced. A reader sees the
// old content or the new, never a mixture. On failure the temporary file is removed and
// `path` is left as it was. With `replace` false an existing `path` is kept and the
// result is `file_exists`.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      const BeforeRename& before_rename = {}, bool replace = true);

// Reads the whole of `path` (a symbolic link is refused); a file longer than `max_bytes`
// gives `file_too_large`.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes);

}  // namespace vokari::platform
