#include "platform/store/atomic_file.h"

#include "platform/fd_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vokari::platform {

namespace {

using detail::last_error;

std::error_code write_all(int fd, std::string_view content) { return detail::write_all_fd(fd, content.data(), content.size()); }

void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      const BeforeRename& before_rename, bool replace) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return last_error();
  std::error_code result;
  if (::fchmod(fd, 0600) != 0) result = last_error();
  if (!result) result = write_all(fd, content);
  if (!result && ::fsync(fd) != 0) result = last_error();
  if (::close(fd) != 0 && !result) result = last_error();
  if (!result && before_rename) before_rename(temporary);
  if (!result && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(),
                             replace ? 0u : RENAME_NOREPLACE) != 0) {
    result = last_error();
  }
  if (result) {
    ::unlink(temporary.c_str());
    return result;
  }
  sync_folder(path.parent_path());
  return {};
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return last_error();
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      out.clear();
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace vokari::platform
