/*
 * Replaces files by filling a temporary in the target's own folder, syncing it and renaming it
 * over the target. A single file goes through these steps in one call, while AtomicWriteBatch
 * splits them between add and commit and answers reads from the staged content in between. The
 * batch owns its temporaries and their descriptors until commit or destruction. Each rename is
 * atomic by itself, but a batch is not: a crash during commit can leave some files new and others
 * old.
 */
#include "platform/store/atomic_file.h"

#include "platform/fd_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vokari::platform {

namespace {

using detail::last_error;

std::error_code write_all(int fd, std::string_view content) {
  return detail::write_all_fd(fd, content.data(), content.size());
}

// Makes renames and removals in `dir` last through a crash, as far as possible: errors are
// dropped, since the files have already changed by then. A bare file name has an empty parent
// path, which stands for the current directory.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::error_code create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A root folder is its own parent, so the second test leaves it out.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  struct stat st {};
  // lstat does not follow a link, so an existing symbolic link fails the folder test below even
  // when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // An existing folder may have any mode, and the umask can narrow a new one. The mask takes in
  // the setuid, setgid and sticky bits, so 0755 and 01700 both lead to a chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      const BeforeRename& before_rename, bool replace) {
  // For a/b.txt the pattern is a/.b.txt.XXXXXX, whose last six characters mkostemp fills in place.
  // Staying in the same folder keeps the rename within one filesystem.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return last_error();
  std::error_code result;
  if (::fchmod(fd, 0600) != 0) result = last_error();
  if (!result) result = write_all(fd, content);
  // The sync must precede the rename, or a crash could leave `path` naming content that never
  // reached the disk.
  if (!result && ::fsync(fd) != 0) result = last_error();
  if (::close(fd) != 0 && !result) result = last_error();
  if (!result && before_rename) before_rename(temporary);
  // RENAME_NOREPLACE makes the kernel check and rename in one step, so a file created meanwhile is
  // not overwritten.
  if (!result &&
      ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), replace ? 0u : RENAME_NOREPLACE) != 0) {
    result = last_error();
  }
  if (result) {
    ::unlink(temporary.c_str());
    return result;
  }
  sync_folder(path.parent_path());
  return {};
}

// One file waiting for commit, with a copy of its content for read. The destructor closes the
// descriptor but leaves the temporary on disk, so whoever drops an entry must unlink it first.
struct AtomicWriteBatch::Staged {
  std::filesystem::path path;
  std::string temporary;
  std::string content;
  int fd = -1;

  ~Staged() {
    if (fd >= 0) ::close(fd);
  }
};

AtomicWriteBatch::AtomicWriteBatch() = default;

// commit empties the list, so only temporaries that were never committed are removed here.
AtomicWriteBatch::~AtomicWriteBatch() {
  for (const auto& s : staged_) ::unlink(s->temporary.c_str());
}

// When this fails, content added earlier for the same path stays staged, as it is replaced only
// once the new temporary is written.
std::error_code AtomicWriteBatch::add(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  auto s = std::make_unique<Staged>();
  s->path = path;
  s->temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  s->content = std::string(content);
  s->fd = ::mkostemp(s->temporary.data(), O_CLOEXEC);
  if (s->fd < 0) return last_error();
  std::error_code result;
  if (::fchmod(s->fd, static_cast<mode_t>(mode)) != 0) result = last_error();
  if (!result) result = write_all(s->fd, content);
  if (result) {
    ::unlink(s->temporary.c_str());
    return result;
  }
  // The disk starts on it now: its blocks are placed in the journal's open transaction,
  // which the first sync of the commit then writes for every file at once.
  (void)::sync_file_range(s->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // One entry is kept per path, so commit renames only the newest; the assignment destroys the
  // older entry and closes its descriptor. Paths are compared as spelled: a/b and a/./b are two
  // entries.
  for (auto& earlier : staged_) {
    if (earlier->path != path) continue;
    ::unlink(earlier->temporary.c_str());
    earlier = std::move(s);
    return {};
  }
  staged_.push_back(std::move(s));
  return {};
}

void AtomicWriteBatch::remove(const std::filesystem::path& path) { removals_.push_back(path); }

std::error_code AtomicWriteBatch::read(const std::filesystem::path& path, std::string& out,
                                       std::size_t max_bytes) const {
  for (const auto& s : staged_) {
    if (s->path != path) continue;
    if (s->content.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
    out = s->content;
    return {};
  }
  return read_whole_file(path, out, max_bytes);
}

std::error_code AtomicWriteBatch::commit() {
  // Taken out first, so the batch is empty whatever fails below.
  auto staged = std::move(staged_);
  auto removals = std::move(removals_);
  staged_.clear();
  removals_.clear();
  std::error_code first;
  std::set<std::filesystem::path> folders;
  // Every temporary is whole on the disk before its file is replaced. Their writes were
  // started as they were added, so the first sync waits for the journal commit that holds
  // them all, and the others find it done.
  for (const auto& s : staged) {
    std::error_code ec;
    if (::fsync(s->fd) != 0) ec = last_error();
    if (::close(s->fd) != 0 && !ec) ec = last_error();
    // Cleared even when close failed, because the number may soon belong to another open file that
    // the destructor would then close.
    s->fd = -1;
    if (!ec && ::rename(s->temporary.c_str(), s->path.c_str()) != 0) ec = last_error();
    if (ec) {
      if (!first) first = ec;
      ::unlink(s->temporary.c_str());
      // One failure does not stop the other files or the removals.
      continue;
    }
    folders.insert(s->path.parent_path());
  }
  // A path both added and removed ends up removed, whatever the order of the calls.
  for (const auto& path : removals) {
    if (::unlink(path.c_str()) == 0) {
      folders.insert(path.parent_path());
    } else if (errno != ENOENT && !first) {
      first = last_error();
    }
  }
  // The renames share one journal commit: the first folder synced waits for it, the
  // others find it done.
  for (const auto& folder : folders) sync_folder(folder);
  return first;
}

// With a batch, success means only that the content is staged; a failed rename shows up in the
// result of commit.
std::error_code write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                      AtomicWriteBatch* batch) {
  return batch ? batch->add(path, content) : write_file_atomically(path, content);
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes,
                                const AtomicWriteBatch* batch) {
  return batch ? batch->read(path, out, max_bytes) : read_whole_file(path, out, max_bytes);
}

std::error_code read_whole_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  // O_NOFOLLOW concerns only the last part of the path; links among its parent folders are still
  // followed.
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
    // Checked before appending, so `out` never exceeds the limit: with 5000 allowed, reads of 4096
    // and 1000 bytes stop at 5096, while a file of exactly 5000 passes.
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
