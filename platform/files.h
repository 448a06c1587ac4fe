#pragma once
// Plain files: owner-only files, files created only where nothing exists yet, renames that
// never replace, and extended attributes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace vokari::platform {

// Writes `content` as the whole of `path`, replacing an existing file, with access for
// the owner only (mode 0600, also when the file existed with a wider mode). A symbolic
// link at `path` is refused.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view content);

// An open file for plain blocking reads or writes; closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { (void)close(); }

  bool is_open() const { return fd_ >= 0; }

  // Writes all of `bytes`.
  std::error_code write_all(std::span<const std::uint8_t> bytes);
  // Reads until `out` is full or the file ends; the count read (below out.size() only at
  // the end of the file).
  std::expected<std::size_t, std::error_code> read_full(std::span<std::uint8_t> out);
  // Waits until what was written is on the storage device (fsync).
  std::error_code sync();
  // Starts writing what was written so far to the storage device without waiting for it,
  // so that a later `sync` has less left to wait for. A refusal is ignored.
  void start_writeback();
  // Sets the open file's permission bits (fchmod).
  std::error_code set_mode(unsigned mode);
  // Sets an extended attribute of the open file ("user." names).
  std::error_code set_attribute(std::string_view name, std::string_view value);
  // Closes the file; a closed handle gives no error.
  std::error_code close();
  // The open descriptor (-1 when closed), for the folder facilities that work on it.
  int native() const { return fd_; }
  // Gives the descriptor up to the caller, who closes it; the handle is closed after.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Creates a new file for writing (mode 0666 less the process's mask). Fails with
// `std::errc::file_exists` when anything is at `path`, a symbolic link or a dangling one
// included: an existing file is never opened, emptied or followed.
std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path);

// Opens `path` for writing from its start: creates it, or empties a regular file already
// there. A symbolic link at `path` is refused, never followed. The file is left with
// access for the owner only (mode 0700, also when it existed with a wider mode), so that
// nothing else runs or reads it before it is finished.
std::expected<FileHandle, std::error_code> open_owner_only_for_rewrite(const std::filesystem::path& path);

// Opens a file for reading; a symbolic link at `path` is refused, and so is anything that
// is not a regular file.
std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path);

// Waits until the names in `folder` (a rename into it) are on the storage device.
std::error_code sync_folder(const std::filesystem::path& folder);

// Renames `from` to `to` only when nothing is at `to`; otherwise fails with
// `std::errc::file_exists` and leaves both as they were. File systems without an atomic
// no-replace rename get a hard link and the removal of `from`.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vokari::platform
