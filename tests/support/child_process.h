#pragma once
// Programs run by the tests: started (as another user when asked), their
// output taken, their end awaited.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/wait_limit.h"

namespace vokari::testkit {

struct Outcome {
  int status = -1;  // as waitpid gives it
  std::string out, err;
  bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

inline pid_t spawn(const std::vector<std::string>& args, std::optional<uid_t> uid = std::nullopt, int out = -1,
                   int err = -1, int in = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(125);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Hands what `fd` gives to `take`, piece by piece, until its end (or an error).
template <class Take>
void read_each(int fd, Take&& take) {
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    take(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

inline std::string read_all(int fd) {
  std::string text;
  read_each(fd, [&](std::string_view piece) { text.append(piece); });
  return text;
}

inline Outcome run(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(args, std::nullopt, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // A program the tests run ends in seconds; one that hangs holds its pipes open.
  const WaitLimit limit("the end of " + args.front(), std::chrono::seconds(300));
  std::thread errors([&] { o.err = read_all(err[0]); });
  o.out = read_all(out[0]);
  errors.join();
  ::close(out[0]);
  ::close(err[0]);
  ::waitpid(pid, &o.status, 0);
  return o;
}

// Waits (with a generous limit) until `pid` has ended; its wait status, or none.
inline std::optional<int> wait_end(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

inline bool still_running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until `pid` runs a file named `name` (it has passed its exec); false, with what it
// runs printed, when it does not within a minute (a fork and an exec take milliseconds).
inline bool wait_exec(pid_t pid, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  std::filesystem::path runs;
  while ((runs = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec))
             .filename() != name) {
    if (std::chrono::steady_clock::now() >= end) {
      std::fprintf(stderr, "process %d still runs \"%s\", not %s, after a minute\n", static_cast<int>(pid),
                   runs.c_str(), name.c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vokari::testkit
