/*
 * Puts bytes into sealed memory files and uses these to carry data across an exec or to become the
 * program they hold. hand_in_memory_file returns a descriptor that survives the exec, and
 * map_handed_bytes turns such a descriptor into a read-only view on the other side. The three
 * values of HandedBytes must reach the new program by the caller's own means. The caller owns the
 * descriptor until map_handed_bytes takes it, which closes it on success and failure alike.
 */
#include "platform/process/program_image.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vokari::platform {
using detail::last_error;

namespace {

// Executable memory files must say so on systems that make them non-executable by default;
// older kernels refuse the flag.
constexpr unsigned kMemoryFileExec = 0x0010U;
constexpr unsigned kMemoryFileNoExec = 0x0008U;

// A memory file holding `bytes`, sealed against growing, shrinking and writing.
std::expected<int, std::error_code> sealed_memory_file(std::span<const unsigned char> bytes, const char* name,
                                                       unsigned flags, bool executable) {
  const unsigned wanted = flags | MFD_ALLOW_SEALING | (executable ? kMemoryFileExec : kMemoryFileNoExec);
  int fd = ::memfd_create(name, wanted);
  // The second try drops only the exec flag; sealing must still be asked for, or adding the seals
  // below would fail.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, flags | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it gets an error of its own rather than looping
    // forever.
    if (n <= 0) {
      const std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // The seals come after the last write, which F_SEAL_WRITE would refuse.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    return std::unexpected(ec);
  }
  return fd;
}

}  // namespace

std::expected<HandedBytes, std::error_code> hand_in_memory_file(std::span<const unsigned char> bytes,
                                                                const char* name) {
  // Open across the exec: the program that takes over reads it.
  auto fd = sealed_memory_file(bytes, name, 0, false);
  if (!fd) return std::unexpected(fd.error());
  return HandedBytes{.fd = *fd, .offset = 0, .size = bytes.size()};
}

std::expected<std::span<const unsigned char>, std::error_code> map_handed_bytes(const HandedBytes& handed) {
  struct stat st {};
  std::error_code ec;
  // The size is compared with what remains after the offset, so no sum can overflow: in a 100-byte
  // file, offset 90 with size 20 fails because 20 > 10.
  if (::fstat(handed.fd, &st) != 0) {
    ec = last_error();
  } else if (st.st_size < 0 || handed.offset > static_cast<std::uint64_t>(st.st_size) ||
             handed.size > static_cast<std::uint64_t>(st.st_size) - handed.offset) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  if (ec) {
    ::close(handed.fd);
    return std::unexpected(ec);
  }
  // mmap refuses a length of zero, so no bytes become an empty span.
  if (handed.size == 0) {
    ::close(handed.fd);
    return std::span<const unsigned char>();
  }
  // The mapping starts on the page that holds the first byte.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, offset 5000 gives start 4096 and lead 904; the lead is mapped too and
  // skipped in the span returned.
  const std::uint64_t start = handed.offset / page * page;
  const std::uint64_t lead = handed.offset - start;
  void* const mapped =
      ::mmap(nullptr, lead + handed.size, PROT_READ, MAP_PRIVATE, handed.fd, static_cast<off_t>(start));
  if (mapped == MAP_FAILED) ec = last_error();
  ::close(handed.fd);
  if (ec) return std::unexpected(ec);
  return std::span<const unsigned char>(static_cast<const unsigned char*>(mapped) + lead, handed.size);
}

std::error_code exec_image(std::span<const unsigned char> image, const char* name,
                           const std::vector<std::string>& args) {
  // Closed by the exec itself: the new program is already mapped by then.
  auto fd = sealed_memory_file(image, name, MFD_CLOEXEC, true);
  if (!fd) return fd.error();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from `args`, which must stay unchanged until the exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::fexecve(*fd, argv.data(), environ);
  const std::error_code ec = last_error();
  ::close(*fd);
  return ec;
}

}  // namespace vokari::platform
