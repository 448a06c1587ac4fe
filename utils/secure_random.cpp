/*
 * Fills a buffer with random bytes from the kernel, or stops the program. `random_bytes` hands two
 * sources to `random_bytes_from`, which tries the second only when the first reports false. Both
 * sources loop until the span is full, because one call may deliver fewer bytes than asked. A
 * source that fails midway leaves a partly written span, and the next one starts again from its
 * beginning.
 */
#include "utils/secure_random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fault.h"
#include "utils/log.h"

namespace vokari {

namespace secure_random {

bool fill_getrandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool fill_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file (0) counts as failure too: retrying on it would loop without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok;
}

void random_bytes_from(std::span<std::uint8_t> out, Fill primary, Fill secondary) {
  if (primary(out)) return;
  log::logger("random").warn("getrandom failed, reading /dev/urandom");
  if (secondary(out)) return;
  fault_stop("secure random source failed");
}

}  // namespace secure_random

void random_bytes(std::span<std::uint8_t> out) {
  secure_random::random_bytes_from(out, secure_random::fill_getrandom, secure_random::fill_urandom);
}

}  // namespace vokari
