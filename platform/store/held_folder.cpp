#include "platform/store/held_folder.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vokari::platform {
using detail::last_error;

namespace {

// The file offset of `bytes` in the main program's loaded segments; none when they lie
// elsewhere or only partly in a segment's file-backed part.
std::optional<std::uint64_t> program_file_offset(std::span<const unsigned char> bytes) {
  struct Search {
    std::uintptr_t begin, end;
    std::optional<std::uint64_t> offset;
  } search{reinterpret_cast<std::uintptr_t>(bytes.data()),
           reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size(), std::nullopt};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        // The first object is the program itself.
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (s.begin >= start && s.end <= start + ph.p_filesz) s.offset = ph.p_offset + (s.begin - start);
        }
        return 1;
      },
      &search);
  return search.offset;
}

// Whether the file holds `bytes` at `offset`: their first and last pages are compared.
bool file_holds(int fd, std::uint64_t offset, std::span<const unsigned char> bytes) {
  constexpr std::size_t kCompared = 4096;
  std::vector<unsigned char> read(std::min(kCompared, bytes.size()));
  for (const std::uint64_t at : {std::uint64_t{0}, bytes.size() - read.size()}) {
    std::size_t got = 0;
    while (got < read.size()) {
      const ssize_t n = ::pread(fd, read.data() + got, read.size() - got, static_cast<off_t>(offset + at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(read.data(), bytes.data() + at, read.size()) != 0) return false;
  }
  return true;
}

}  // namespace

std::optional<ProgramBytes> ProgramBytes::find(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto offset = program_file_offset(bytes);
  if (!offset) return std::nullopt;
  // The file the process runs, even when its name has since been replaced.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!file_holds(fd, *offset, bytes)) {
    ::close(fd);
    return std::nullopt;
  }
  return ProgramBytes(fd, *offset, bytes.size());
}

ProgramBytes& ProgramBytes::operator=(ProgramBytes&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    offset_ = other.offset_;
    size_ = other.size_;
  }
  return *this;
}

ProgramBytes::~ProgramBytes() {
  if (fd_ >= 0) ::close(fd_);
}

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

std::error_code WrittenFile::copy(const ProgramBytes& from, std::uint64_t at, std::uint64_t count) {
  if (at > from.size_ || count > from.size_ - at) return std::make_error_code(std::errc::invalid_argument);
  auto offset = static_cast<off_t>(from.offset_ + at);
  while (count > 0) {
    const ssize_t n =
        ::sendfile(fd_, from.fd_, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);  // the program's file is shorter
    count -= static_cast<std::uint64_t>(n);
  }
  return {};
}

void WrittenFile::start_writeback() { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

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
