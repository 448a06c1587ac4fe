#pragma once
// Owner-only folders and files written so that a crash never leaves half a file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// Several files replaced as `write_file_atomically` replaces one, with the disk's work
// shared: each file's temporary is written beside it and its write to the disk started
// as soon as it is added, so that the disk works alongside whatever the caller does next;
// `commit` then syncs each temporary (the first sync's journal commit holds them all, so
// the others find it done), renames each over its file and syncs the folders. Each file
// still passes from its old content to its new whole, and nothing changes before
// `commit`. No thread is started.
class AtomicWriteBatch {
 public:
  AtomicWriteBatch();
  AtomicWriteBatch(const AtomicWriteBatch&) = delete;
  AtomicWriteBatch& operator=(const AtomicWriteBatch&) = delete;
  // The temporaries of a batch not committed are removed; their files stay as they were.
  ~AtomicWriteBatch();

  // Writes `content` to a temporary file beside `path` (with `mode`) and starts its write
  // to the disk; `path` itself changes only on `commit`. A path added again gets the
  // newer content. On failure nothing of it is kept.
  std::error_code add(const std::filesystem::path& path, std::string_view content, unsigned mode = 0600);
  // Removes `path` on `commit` (a missing file is no failure), after the replacements.
  void remove(const std::filesystem::path& path);
  // Reads `path` as the batch will leave it: the content added for it, else the file.
  std::error_code read(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) const;
  // Syncs every temporary, renames each over its file, removes the
  // files to remove and syncs their folders. A file whose temporary could not be synced
  // or renamed is left as it was (its temporary removed); the first such failure is
  // returned. The batch is empty afterwards.
  std::error_code commit();

 private:
  struct Staged;
  std::vector<std::unique_ptr<Staged>> staged_;
  std::vector<std::filesystem::path> removals_;
};

// Replaces `path` through `batch` when there is one, else at once.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      AtomicWriteBatch* batch);
// Reads `path` as `batch` (when there is one) will leave it.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                                const AtomicWriteBatch* batch);

// Reads the whole of `path` (a symbolic link is refused); a file longer than `max_bytes`
// gives `file_too_large`.
std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes);

}  // namespace vokari::platform
