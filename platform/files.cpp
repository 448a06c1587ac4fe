/*
 * Wraps Linux file calls so that failures come back as error codes and interrupted reads, writes
 * and syncs are carried on. The openers return a `FileHandle` that owns the descriptor, and its
 * methods refuse to work once it is closed. To replace nothing and survive a crash, a caller can
 * write a new file, `sync` it, move it with `rename_no_replace` and then call `sync_folder`.
 */
#include "platform/files.h"

#include "platform/fd_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vokari::platform {

using detail::last_error;
using detail::write_all_fd;

std::error_code write_private_file(const std::filesystem::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code result;
  // The mode given to `open` applies only to a file it creates, so one that already exists is
  // narrowed here, before the content goes in.
  if (::fchmod(fd, 0600) != 0) result = last_error();
  if (!result) result = write_all_fd(fd, content.data(), content.size());
  // A late write error can surface at closing; it is reported unless an earlier error already
  // explains the failure.
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::error_code FileHandle::write_all(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return write_all_fd(fd_, bytes.data(), bytes.size());
}

// Reads until `out` is full or the file ends, since a single read may return less. A count below
// the size of `out` therefore means the end was reached: 100 bytes asked of a 60-byte file give
// 60.
std::expected<std::size_t, std::error_code> FileHandle::read_full(std::span<std::uint8_t> out) {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::error_code FileHandle::sync() {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

void FileHandle::start_writeback() {
  // Offset 0 with length 0 means the whole file. This only starts the writing and waits for
  // nothing, so `sync` is still needed before the data counts as stored.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::error_code FileHandle::set_mode(unsigned mode) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

std::error_code FileHandle::set_attribute(std::string_view name, std::string_view value) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  // A view need not end in a zero byte, which the call requires of the name. The value goes with
  // its length, and flags of 0 create or replace the attribute.
  const std::string key(name);
  if (::fsetxattr(fd_, key.c_str(), value.data(), value.size(), 0) != 0) return last_error();
  return {};
}

std::error_code FileHandle::close() {
  if (fd_ < 0) return {};
  // The handle forgets the descriptor before closing it, so a second call does nothing. Linux
  // frees the number even when interrupted; trying again could close a file another thread has
  // just opened.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
  // O_EXCL fails on any existing name, and with O_CREAT never follows a link at the end.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // The process's umask still narrows the 0666 asked for.
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

std::expected<FileHandle, std::error_code> open_owner_only_for_rewrite(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a named pipe from holding the caller before it is refused below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0700);
  if (fd < 0) return std::unexpected(last_error());
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // An existing file keeps its old mode through `open`, so the owner-only mode is set explicitly.
  if (auto ec = file.set_mode(0700)) return std::unexpected(ec);
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears that one flag and keeps the others, so later writes behave as on an ordinary
  // descriptor.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return file;
}

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a named pipe from holding the caller before it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return file;
}

// Syncing a file does not cover its name; the folder holds that, so it is synced after a file is
// created or renamed in it.
std::error_code sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  FileHandle handle(fd);
  if (auto ec = handle.sync()) return ec;
  return handle.close();
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These errors mean that the kernel or file system lacks the flag. Others, such as an existing
  // target, are final and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // No atomic form on this file system: a hard link also fails on an existing name.
  // Once linked the file is at `to`; a failed removal of `from` leaves a second name.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  (void)::unlink(from.c_str());
  return {};
}

}  // namespace vokari::platform
