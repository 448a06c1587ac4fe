/*
 * Folder operations work relative to an open folder descriptor, so that swapping a path for a link
 * after the opening cannot redirect them. A folder is reached by opening a base and then stepping
 * through one name at a time, each step opened inside the folder before it. The other half finds a
 * span of the program's own memory in its executable: the loaded segments give a file offset, the
 * bytes there are compared, and the descriptor with that offset then serves kernel-side copies
 * into a file being written. The descriptor owners here are move-only and mark a moved-from object
 * with -1, which their destructors skip.
 */
#include "platform/store/held_folder.h"

#include "platform/fd_io.h"
#include "platform/process/program_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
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
        // The callback is a plain function pointer and cannot capture, so the search travels
        // through the data pointer and the offset comes back in it.
        auto& s = *static_cast<Search*>(data);
        // The first object is the program itself.
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // The end is held against p_filesz, not p_memsz, because the zero-filled tail of a
          // segment has no bytes in the file. With a segment at 0x1000, offset 0x400 and file size
          // 0x200, bytes at 0x1100 to 0x1180 give offset 0x500.
          if (s.begin >= start && s.end <= start + ph.p_filesz) s.offset = ph.p_offset + (s.begin - start);
        }
        // A nonzero result ends the iteration after this first object, so libraries are not
        // searched.
        return 1;
      },
      &search);
  return search.offset;
}

// Whether the file holds `bytes` at `offset`: their first and last pages are compared.
bool file_holds(int fd, std::uint64_t offset, std::span<const unsigned char> bytes) {
  constexpr std::size_t kCompared = 4096;
  // Both callers turn away empty spans before they get here, so the buffer holds at least one
  // byte.
  std::vector<unsigned char> read(std::min(kCompared, bytes.size()));
  // For 10000 bytes the blocks start at 0 and 5904. For 4096 or fewer both starts are 0 and the
  // whole span is compared, twice.
  for (const std::uint64_t at : {std::uint64_t{0}, bytes.size() - read.size()}) {
    std::size_t got = 0;
    while (got < read.size()) {
      const ssize_t n = ::pread(fd, read.data() + got, read.size() - got, static_cast<off_t>(offset + at + got));
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ends before the block is complete, which counts as a mismatch just
      // like a read error.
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
  // From here the descriptor belongs to the returned object, whose destructor closes it.
  return ProgramBytes(fd, *offset, bytes.size());
}

std::expected<HandedBytes, std::error_code> hand_program_bytes(std::span<const unsigned char> bytes) {
  const auto offset = bytes.empty() ? std::nullopt : program_file_offset(bytes);
  if (!offset) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Open across the exec (the program's own file, read-only): the program that takes
  // over reads it.
  const int fd = ::open("/proc/self/exe", O_RDONLY);
  if (fd < 0) return std::unexpected(last_error());
  if (!file_holds(fd, *offset, bytes)) {
    ::close(fd);
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The descriptor stays open on success and is handed out with the offset and size; only the
  // mismatch path above closes it.
  return HandedBytes{.fd = fd, .offset = *offset, .size = bytes.size()};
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
    // A short write leaves the rest in the span: after 3000 of 8000 bytes the next round offers
    // the remaining 5000.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code WrittenFile::copy(const ProgramBytes& from, std::uint64_t at, std::uint64_t count) {
  // Subtracting instead of adding keeps the check from wrapping. With a size of 100, at 90 and
  // count 20, 20 exceeds the 10 bytes left and is refused.
  if (at > from.size_ || count > from.size_ - at) return std::make_error_code(std::errc::invalid_argument);
  auto offset = static_cast<off_t>(from.offset_ + at);
  while (count > 0) {
    // sendfile advances the local offset itself and leaves the source descriptor's position alone,
    // so the loop only has to lower count. A single call asks for at most 1 GiB.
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

// A length of 0 means up to the end of the file. The result is dropped because this is only a head
// start; sync() is what waits and reports errors.
void WrittenFile::start_writeback() { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

std::error_code WrittenFile::sync() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

std::error_code WrittenFile::close() {
  if (fd_ < 0) return {};
  // The field becomes -1 before the result is known, so a later close or the destructor cannot
  // close a reused descriptor number. Linux has released the descriptor even when close is
  // interrupted, hence EINTR counts as success.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 || errno == EINTR ? std::error_code() : last_error();
}

std::expected<HeldFolder, std::error_code> HeldFolder::open(const std::filesystem::path& dir) {
  // O_NOFOLLOW guards the last component only; links earlier in the path are still followed.
  // open_without_links covers the whole path.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return HeldFolder(fd);
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `name` is one plain component: not empty, ".", ".." or holding a slash.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A folder entry that is a symbolic link is refused as the kernel refuses one it will not
// follow; opening a link with O_DIRECTORY | O_NOFOLLOW says "not a folder" on some
// systems.
std::error_code refused_link(int dir, const std::string& name) {
  struct stat st {};
  // A failed lookup is not reported here: a missing name counts as no link, and the caller's own
  // call gives the real error.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  return {};
}

}  // namespace

std::expected<HeldFolder, std::error_code> HeldFolder::open_way(const std::filesystem::path& base,
                                                                const std::filesystem::path& way, bool create) {
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    if (ec) return std::unexpected(ec);
  }
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  HeldFolder held(fd);
  for (const auto& part : way) {
    // An empty way runs no step and yields the base itself. A trailing slash in the way gives an
    // empty last part, which folder() refuses.
    auto next = held.folder(part.string(), create);
    if (!next) return std::unexpected(next.error());
    // The move closes the parent, so at most two folders of the way are open at once.
    held = std::move(*next);
  }
  return held;
}

std::expected<HeldFolder, std::error_code> HeldFolder::open_without_links(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // For "/home/u" the base is "/" and the way "home/u", so every named folder goes through the
  // link-refusing step.
  return open_way(dir.root_path(), dir.relative_path());
}

std::expected<HeldFolder, std::error_code> HeldFolder::folder(const std::string& name, bool create) const {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  int fd = ::openat(fd_, name.c_str(), kFolderFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means someone else made the name in between. The second open uses the same flags, so
    // a link or a file put there is still refused.
    if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    fd = ::openat(fd_, name.c_str(), kFolderFlags);
  }
  if (fd < 0) {
    // The error is taken first because the lookup in refused_link may overwrite errno.
    const std::error_code error = last_error();
    if (auto link = refused_link(fd_, name)) return std::unexpected(link);
    return std::unexpected(error);
  }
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

std::expected<FileHandle, std::error_code> HeldFolder::replace_file(const std::string& name, mode_t mode) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (auto link = refused_link(fd_, name)) return std::unexpected(link);
  // A file already there is unlinked, not emptied: when it is a hard link, the other names
  // keep their content. O_EXCL then makes sure nothing came in between.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  FileHandle file(fd);
  // The creation mask would leave another mode.
  if (auto ec = file.set_mode(mode)) return std::unexpected(ec);
  return file;
}

std::expected<WrittenFile, std::error_code> HeldFolder::create(const std::string& name, mode_t mode) {
  auto file = replace_file(name, mode);
  if (!file) return std::unexpected(file.error());
  return WrittenFile(file->release());
}

std::expected<FileHandle, std::error_code> HeldFolder::create_new(const std::string& name) {
  if (!plain_name(name)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // O_EXCL fails on any existing name, and with O_CREAT never follows a link at the end.
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

std::error_code HeldFolder::rename(const std::string& from, const std::string& to) {
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0 ? std::error_code() : last_error();
}

std::error_code HeldFolder::rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these errors say that the call or its flag is unsupported; others, such as EEXIST for a
  // taken name, go straight back to the caller.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return last_error();
  // No atomic form on this file system: a hard link also fails on an existing name.
  // Once linked the file is at `to`; a failed removal of `from` leaves a second name.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return last_error();
  (void)::unlinkat(fd_, from.c_str(), 0);
  return {};
}

std::error_code HeldFolder::remove(const std::string& name) {
  if (::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return last_error();
}

std::error_code HeldFolder::remove_folder(const std::string& name) {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_error();
}

namespace {

// Folders nested deeper than this are not removed (the walk would only exhaust the stack).
constexpr int kMaxTreeDepth = 128;

// Tries a plain unlink first, so files and links go without being opened. EISDIR or EPERM suggests
// a folder, which is then listed, emptied by recursion and removed last.
std::error_code remove_tree_at(int dir, const std::string& name, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return last_error();
  // The given name has depth 0, so folders at depths 0 to 128 are entered. The check follows the
  // unlink, so a file one level deeper still goes.
  if (depth > kMaxTreeDepth) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd < 0) return errno == ENOENT ? std::error_code() : last_error();
  DIR* listing = ::fdopendir(fd);
  // On success the listing owns the descriptor and closedir closes it; only a failure leaves it to
  // be closed by hand.
  if (listing == nullptr) {
    const std::error_code error = last_error();
    ::close(fd);
    return error;
  }
  // The names are collected before anything is deleted, since removing entries while readdir is
  // running can make its results unreliable.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view n(entry->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::error_code first;
  for (const std::string& n : names) {
    // A failure does not stop the loop: the remaining entries are still tried and the first error
    // is returned, with this folder left in place.
    if (auto ec = remove_tree_at(::dirfd(listing), n, depth + 1); ec && !first) first = ec;
  }
  ::closedir(listing);
  if (first) return first;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return last_error();
}

}  // namespace

std::error_code HeldFolder::remove_tree(const std::string& name) {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  return remove_tree_at(fd_, name, 0);
}

bool HeldFolder::holds(const std::string& name, const FileHandle& file) const {
  struct stat named {
  }, open{};
  // Device and inode number together identify a file, so another hard link to it also matches. If
  // either lookup fails the answer is false.
  return ::fstatat(fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(file.native(), &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

std::error_code HeldFolder::name_taken(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::make_error_code(std::errc::file_exists);
  if (errno == ENOENT) return {};
  return last_error();
}

std::error_code HeldFolder::sync() { return ::fsync(fd_) == 0 ? std::error_code() : last_error(); }

}  // namespace vokari::platform
