#include "platform/store/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vokari::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

WrittenFile& WrittenFile::operator=(WrittenFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WrittenFile::~WrittenFile() { (void)close(); }

std::error_code WrittenFile::write(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code WrittenFile::sync() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

std::error_code WrittenFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 || errno == EINTR ? std::error_code() : last_error();
}

std::expected<HeldFolder, std::error_code> HeldFolder::open(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return HeldFolder(fd);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<WrittenFile, std::error_code> HeldFolder::create(const std::string& name, mode_t mode) {
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  WrittenFile file(fd);
  // The creation mask, and a file that was already there, would leave another mode.
  if (::fchmod(fd, mode) != 0) return std::unexpected(last_error());
  return file;
}

std::error_code HeldFolder::rename(const std::string& from, const std::string& to) {
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code HeldFolder::remove(const std::string& name) {
  if (::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return last_error();
}

std::error_code HeldFolder::sync() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

}  // namespace vokari::platform
