#pragma once
// Plain writes on an open file descriptor, shared by the file facilities of this folder.

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <unistd.h>

namespace vokari::platform::detail {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all `size` bytes at `data`, going on after interrupted and partial writes.
inline std::error_code write_all_fd(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace vokari::platform::detail
