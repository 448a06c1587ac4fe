// A test case that hangs is ended by ctest at its time limit with one word, "Timeout". This
// listener, linked into every test program of the ordinary build, watches each case: when one
// runs close to the program's limit, it prints the stack of every thread (gdb) and the
// processes the case started with what each waits in, then ends the program, so the log of a
// hang says where it hung.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The program's ctest time limit in seconds, written per program by the build.
extern const int vokari_test_time_limit_s;

namespace vokari::testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent of `pid` as /proc tells it, or -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Every process below this one: its state, what it waits in and its command line.
void print_descendants() {
  std::vector<pid_t> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) all.push_back(std::stoi(name));
  }
  const pid_t self = getpid();
  std::fprintf(stderr, "processes started by this test:\n");
  for (const pid_t pid : all) {
    pid_t up = parent_of(pid);
    for (int depth = 0; depth < 32 && up > 1 && up != self;) up = parent_of(up), ++depth;
    if (up != self) continue;
    const fs::path dir = fs::path("/proc") / std::to_string(pid);
    std::string command = read_text(dir / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    const std::string stat = read_text(dir / "stat");
    const auto close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::fprintf(stderr, "  %d (parent %d) %c in %s: %s\n", pid, parent_of(pid), state,
                 read_text(dir / "wchan").c_str(), command.c_str());
  }
}

// gdb's "thread apply all bt" of this process, on stderr, within `limit`.
void print_stacks(std::chrono::seconds limit) {
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt 40",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return;
  const auto end = Clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::fprintf(stderr, "(gdb did not finish in time)\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

class HangReport : public ::testing::EmptyTestEventListener {
 public:
  // The report comes a tenth of the limit (at least 20 s) before ctest's own end.
  HangReport()
      : allowed_(std::chrono::seconds(vokari_test_time_limit_s) -
                 std::max<std::chrono::seconds>(std::chrono::seconds(20),
                                                std::chrono::seconds(vokari_test_time_limit_s / 10))) {}

  // A suite's set-up (a display, a server shared by its tests) is watched as a test is:
  // one that never ends would otherwise meet ctest's limit with nothing said.
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    arm(std::string(suite.name()) + " (the set-up of its suite)");
  }
  void OnTestStart(const ::testing::TestInfo& test) override {
    arm(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    wake_.notify_all();
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      wake_.notify_all();
    }
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  void arm(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
    deadline_ = Clock::now() + allowed_;
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    wake_.notify_all();
  }

  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (!deadline_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, *deadline_) == std::cv_status::no_timeout) continue;
      if (!deadline_ || Clock::now() < *deadline_) continue;
      const std::string name = name_;
      lock.unlock();
      std::fprintf(stderr, "\n%s has run for %lld s of its program's %d s: it looks hung.\n", name.c_str(),
                   static_cast<long long>(allowed_.count()), vokari_test_time_limit_s);
      print_descendants();
      print_stacks(std::chrono::seconds(15));
      std::fflush(stderr);
      std::_Exit(3);
    }
  }

  const std::chrono::seconds allowed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Clock::time_point> deadline_;
  std::string name_;
  bool done_ = false;
  std::thread watcher_;
};

// gtest owns the listeners it is given; this one is added before main runs.
const bool registered = [] {
  if (vokari_test_time_limit_s > 30)
    ::testing::UnitTest::GetInstance()->listeners().Append(new HangReport());
  return true;
}();

}  // namespace

// For a wait past its limit (tests/support/wait_limit.h): the same report.
void print_hang_details();
void print_hang_details() {
  if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    std::fprintf(stderr, "in %s.%s\n", test->test_suite_name(), test->name());
  }
  print_descendants();
  print_stacks(std::chrono::seconds(15));
}

}  // namespace vokari::testkit
