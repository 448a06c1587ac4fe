#pragma once
// A folder held by a descriptor, with its files made, renamed and removed by name inside
// it: once the folder is open, no symbolic link put in its place or in place of one of
// its files redirects a write elsewhere.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace vokari::platform {

// Bytes linked into this program (not into a library it loads), found again in the
// program's own executable file. Copying them from there stays inside the kernel, file to
// file, instead of touching every page of their mapping first.
class ProgramBytes {
 public:
  // The place of `bytes` in the running program's file; none when they are not part of
  // it (the heap, a library) or the file cannot be opened or does not hold them.
  static std::optional<ProgramBytes> find(std::span<const unsigned char> bytes);
  ProgramBytes(ProgramBytes&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), offset_(other.offset_), size_(other.size_) {}
  ProgramBytes& operator=(ProgramBytes&& other) noexcept;
  ~ProgramBytes();

  std::uint64_t size() const { return size_; }

 private:
  friend class WrittenFile;
  ProgramBytes(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  int fd_ = -1;
  std::uint64_t offset_ = 0;  // in the file
  std::uint64_t size_ = 0;
};

// A file open for writing; closed when it goes.
class WrittenFile {
 public:
  explicit WrittenFile(int fd) : fd_(fd) {}
  WrittenFile(WrittenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WrittenFile& operator=(WrittenFile&& other) noexcept;
  ~WrittenFile();

  // Writes all of `bytes` (short writes and interruptions are continued).
  std::error_code write(std::span<const unsigned char> bytes);
  // Appends `count` bytes of `from` starting `at` bytes into them.
  std::error_code copy(const ProgramBytes& from, std::uint64_t at, std::uint64_t count);
  // Starts putting what was written so far on the disk without waiting, so that `sync`
  // has less left to wait for.
  void start_writeback();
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
  // Opens `base` as it is named (it is the user's own folder, links and all), then each
  // folder of `way` inside the one before it, never following a link: a symbolic link
  // anywhere on the way is refused (too many levels of symbolic links), as is a component
  // that is empty, "." or "..". With `create`, missing folders are made (`base` and its
  // parents by their names, the way's folders inside their held parents).
  static std::expected<HeldFolder, std::error_code> open_way(const std::filesystem::path& base,
                                                             const std::filesystem::path& way, bool create = false);
  // An absolute path opened from the root folder down with no link anywhere on it.
  static std::expected<HeldFolder, std::error_code> open_without_links(const std::filesystem::path& dir);
  HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  ~HeldFolder();

  // The folder `name` inside this one, never through a link; made when missing with
  // `create` (mode 0777 less the process's file-creation mask).
  std::expected<HeldFolder, std::error_code> folder(const std::string& name, bool create = false) const;

  // Creates `name` for writing and gives it exactly `mode`, whatever the process's
  // file-creation mask. A file already at `name` is replaced by a new one, never written
  // through (it may be a hard link to another file); a symbolic link there is refused.
  std::expected<WrittenFile, std::error_code> create(const std::string& name, mode_t mode);
  // The same, as a plain file handle.
  std::expected<FileHandle, std::error_code> replace_file(const std::string& name, mode_t mode);
  // Creates `name` for writing (mode 0666 less the mask) only when nothing is there, a
  // link included: fails with `std::errc::file_exists` otherwise.
  std::expected<FileHandle, std::error_code> create_new(const std::string& name);
  // Renames `from` to `to`, replacing what `to` names.
  std::error_code rename(const std::string& from, const std::string& to);
  // Renames `from` to `to` only when nothing is at `to` (`std::errc::file_exists`).
  std::error_code rename_no_replace(const std::string& from, const std::string& to);
  // Removes the file `name` (a link itself, never its target); a missing file is not an
  // error.
  std::error_code remove(const std::string& name);
  // Removes the folder `name` when it is empty; a missing one is not an error.
  std::error_code remove_folder(const std::string& name);
  // Removes `name` and, when it is a folder, everything in it; links inside are removed
  // themselves, never followed. A missing name is not an error.
  std::error_code remove_tree(const std::string& name);
  // Whether `name` (not followed) is the very file `file` has open.
  bool holds(const std::string& name, const FileHandle& file) const;
  // Whether anything is at `name` (a link, dangling or not, included): `file_exists`
  // when something is, nothing when the name is free, and the reason when the check
  // itself failed.
  std::error_code name_taken(const std::string& name) const;
  // Flushes the folder's entries (after a rename) to the disk.
  std::error_code sync();

 private:
  explicit HeldFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vokari::platform
