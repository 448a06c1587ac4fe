#pragma once
// A folder held by a descriptor, with its files made, renamed and removed by name inside
// it: once the folder is open, no symbolic link put in its place or in place of one of
// its files redirects a write elsewhere.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace vokari::platform {

// A file open for writing; closed when it goes.
class WrittenFile {
 public:
  explicit WrittenFile(int fd) : fd_(fd) {}
  WrittenFile(WrittenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WrittenFile& operator=(WrittenFile&& other) noexcept;
  ~WrittenFile();

  // Writes all of `bytes` (short writes and interruptions are continued).
  std::error_code write(std::span<const unsigned char> bytes);
  // Flushes what was written to the disk.
  std::error_code sync();
  // Closes it now; the error a delayed write reported at the close.
  std::error_code close();

 private:
  int fd_ = -1;
};

class HeldFolder {
 public:
  // Opens the folder at `dir`; a symbolic link at `dir` itself is refused (too many
  // levels of symbolic links), as is anything that is not a folder.
  static std::expected<HeldFolder, std::error_code> open(const std::filesystem::path& dir);
  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  ~HeldFolder();

  // Creates `name` (or truncates the file there) for writing and gives it exactly `mode`,
  // whatever the process's file-creation mask. A symbolic link at `name` is refused.
  std::expected<WrittenFile, std::error_code> create(const std::string& name, mode_t mode);
  // Renames `from` to `to`, replacing what `to` names.
  std::error_code rename(const std::string& from, const std::string& to);
  // Removes the file `name`; a missing file is not an error.
  std::error_code remove(const std::string& name);
  // Flushes the folder's entries (after a rename) to the disk.
  std::error_code sync();

 private:
  explicit HeldFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vokari::platform
