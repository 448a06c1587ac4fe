#include "platform/process/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vokari::platform {
namespace {

namespace fs = std::filesystem;

// The kernel's mark after the path of an executable removed since it started.
constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The real and effective user ids from the "Uid:" line of /proc/<pid>/status, which
// comes within its first lines.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_user_ids(const fs::path& dir) {
  const int fd = ::open((dir / "status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[2048];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buffer) break;
  }
  ::close(fd);
  std::string_view text(buffer, got);
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    // A line cut by the end of the buffer is not read.
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    if (!line.starts_with("Uid:")) continue;
    std::uint32_t ids[2] = {};
    std::size_t pos = 4;
    for (auto& id : ids) {
      pos = line.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) return std::nullopt;
      const std::size_t end = line.find_first_of(" \t", pos);
      const auto n = parse_number(line.substr(pos, end - pos));
      if (!n) return std::nullopt;
      id = *n;
      pos = end;
    }
    return std::pair{ids[0], ids[1]};
  }
  return std::nullopt;
}

bool same_name(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether the process of the /proc entry `name` (in the folder `proc`) gets past `sieve`:
// one status call for the owner, one link read for the name, so that most processes cost
// no more than that. A link too long for the buffer is left to the full facts.
bool passes(int proc, const char* name, const ProcessSieve& sieve) {
  if (sieve.owner) {
    struct stat st {};
    if (::fstatat(proc, name, &st, 0) != 0 || st.st_uid != *sieve.owner) return false;
  }
  if (sieve.executable_name.empty()) return true;
  char link[64];
  std::snprintf(link, sizeof link, "%s/exe", name);
  char target[4096];
  const ssize_t n = ::readlinkat(proc, link, target, sizeof target);
  if (n <= 0) return false;
  if (static_cast<std::size_t>(n) == sizeof target) return true;
  std::string_view path(target, static_cast<std::size_t>(n));
  if (path.ends_with(kDeletedMark)) path.remove_suffix(kDeletedMark.size());
  const std::size_t slash = path.rfind('/');
  return same_name(slash == std::string_view::npos ? path : path.substr(slash + 1), sieve.executable_name,
                   sieve.name_ignores_case);
}

// Calls `f(pid, entry name)` for every process in /proc but this one, until it returns
// true.
template <class F>
void each_process(F&& f) {
  DIR* const dir = ::opendir("/proc");
  if (dir == nullptr) return;
  const auto self = static_cast<std::uint32_t>(::getpid());
  const int proc = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const auto pid = parse_number(e->d_name);
    if (!pid || *pid == self) continue;
    if (f(proc, *pid, e->d_name)) break;
  }
  ::closedir(dir);
}

std::optional<ProcessFacts> read_facts(std::uint32_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::string text = exe.string();
  if (text.ends_with(kDeletedMark)) exe = text.substr(0, text.size() - kDeletedMark.size());
  const auto ids = read_user_ids(dir);
  if (!ids) return std::nullopt;
  return ProcessFacts{.pid = pid, .uid = ids->first, .euid = ids->second, .executable = std::move(exe)};
}

// Through the system calls themselves: the C library's declarations of these two lack C
// linkage in this release.
int open_process(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)); }
bool kill_held_process(int fd) { return ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U) == 0; }

void wait_until_gone(const std::vector<int>& fds, std::chrono::milliseconds wait) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back(pollfd{fd, POLLIN, 0});
  const auto end = std::chrono::steady_clock::now() + wait;
  while (!open.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int n = ::poll(open.data(), open.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return;
    std::erase_if(open, [](const pollfd& p) { return p.revents != 0; });
  }
}

}  // namespace

std::optional<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // Removed since it started: there is no file to name (unless one is literally called so).
  if (exe.string().ends_with(kDeletedMark) && !fs::exists(exe, ec)) return std::nullopt;
  return exe;
}

std::error_code start_program(const fs::path& path) {
  std::string program = path.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // Only the standard streams go along: none of this process's connections, files or
  // display links.
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return {rc, std::generic_category()};
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child is left to run on its own; the system reaps it once this process has ended.
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  (void)::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {rc, std::generic_category()};
  return {};
}

void end_process_now(int code) { ::_exit(code); }

void return_free_memory() { (void)::malloc_trim(0); }

void bound_memory_pools() {
  // Two pools: the threads' own caches take most small blocks without the pool's lock.
  constexpr int kPools = 2;
  (void)::mallopt(M_ARENA_MAX, kPools);
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::getuid()); }

std::optional<ProcessFacts> find_process(const std::function<bool(const ProcessFacts&)>& chosen,
                                         const ProcessSieve& sieve) {
  std::optional<ProcessFacts> found;
  each_process([&](int proc, std::uint32_t pid, const char* name) {
    if (!passes(proc, name, sieve)) return false;
    if (auto facts = read_facts(pid); facts && chosen(*facts)) found = std::move(facts);
    return found.has_value();
  });
  return found;
}

std::size_t kill_processes(const std::function<bool(const ProcessFacts&)>& chosen, std::chrono::milliseconds wait,
                           const ProcessSieve& sieve) {
  std::vector<int> signalled;
  each_process([&](int proc, std::uint32_t pid, const char* name) {
    if (!passes(proc, name, sieve)) return false;
    // Held first, looked at second: should the process end and its id be reused before
    // the look, the facts are the newcomer's but the signal goes to the ended process
    // the descriptor holds, and fails.
    const int fd = open_process(pid);
    if (fd < 0) return false;
    const auto facts = read_facts(pid);
    if (facts && chosen(*facts) && kill_held_process(fd)) {
      signalled.push_back(fd);
    } else {
      ::close(fd);
    }
    return false;
  });
  wait_until_gone(signalled, wait);
  for (int fd : signalled) ::close(fd);
  return signalled.size();
}

}  // namespace vokari::platform
