#include "platform/process/processes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>

#include "tests/support/child_process.h"

namespace vokari::platform {
namespace {

namespace fs = std::filesystem;

// Copies of sleep under names of this run, in a folder others may enter, and the
// processes started from them (ended at the end).
class Sleepers {
 public:
  Sleepers() {
    std::string pattern = (fs::temp_directory_path() / "vokari-procesos-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    ::chmod(folder_.c_str(), 0755);
    tag_ = std::to_string(std::random_device{}());
  }
  ~Sleepers() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      (void)testkit::wait_end(pid);
    }
    fs::remove_all(folder_);
  }
  // A name no other process of the machine has.
  std::string name(const std::string& stem) const { return stem + tag_ + ".exe"; }
  fs::path start(const std::string& file, std::optional<uid_t> uid = std::nullopt) {
    const fs::path exe = folder_ / file;
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    const pid_t pid = testkit::spawn({exe.string(), "600"}, uid);
    pids_.push_back(pid);
    EXPECT_TRUE(testkit::wait_exec(pid, file)) << file << " never ran";
    return exe;
  }
  pid_t last() const { return pids_.back(); }
  // How `pid` ended (reaped here, so it is never signalled again).
  std::optional<int> wait_end(pid_t pid) {
    const auto status = testkit::wait_end(pid);
    if (status) std::erase(pids_, pid);
    return status;
  }

 private:
  fs::path folder_;
  std::string tag_;
  std::vector<pid_t> pids_;
};

// The sieve rules processes out before the caller's choice sees them, and never one it
// should let through: letter case, a removed executable, the owner.
TEST(Processes, TheSieveLeavesTheChoiceOnlyTheProcessesItNames) {
  Sleepers s;
  const std::uint32_t uid = current_user_id();
  const std::string name = s.name("vokari-criba");
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  s.start(upper);
  const pid_t mine = s.last();
  s.start(s.name("otro"));  // the same user, another name
  const fs::path removed = s.start(s.name("borrado"));
  const pid_t removed_pid = s.last();
  fs::remove(removed);

  struct Case {
    const char* what;
    ProcessSieve sieve;
    std::optional<pid_t> found;
  };
  const std::string removed_name = s.name("borrado");
  const Case cases[] = {
      {"any letter case", {.owner = uid, .executable_name = name, .name_ignores_case = true}, mine},
      {"the exact case", {.owner = uid, .executable_name = upper}, mine},
      {"case counts", {.owner = uid, .executable_name = name}, std::nullopt},
      {"another owner", {.owner = uid + 1, .executable_name = name, .name_ignores_case = true}, std::nullopt},
      {"a removed executable", {.owner = uid, .executable_name = removed_name}, removed_pid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int judged = 0;
    const auto found = find_process(
        [&](const ProcessFacts&) {
          ++judged;
          return true;
        },
        c.sieve);
    ASSERT_EQ(found.has_value(), c.found.has_value());
    EXPECT_EQ(judged, c.found ? 1 : 0);  // only the process named was read in full
    if (found) {
      EXPECT_EQ(found->pid, static_cast<std::uint32_t>(*c.found));
      EXPECT_EQ(found->uid, uid);
    }
  }
  // The removed one keeps the path it had, without the kernel's mark.
  const auto facts =
      find_process([](const ProcessFacts&) { return true; }, {.owner = std::nullopt, .executable_name = removed_name});
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->executable, removed);
}

TEST(Processes, KillingEndsOnlyWhatTheSieveAndTheChoiceBothTake) {
  Sleepers s;
  const std::uint32_t uid = current_user_id();
  s.start(s.name("VOKARI-fin"));
  const pid_t named = s.last();
  s.start(s.name("vokari-queda"));
  const pid_t other = s.last();
  std::optional<pid_t> stranger;
  if (uid == 0) {
    // Root can start the same name as another user, whom the sieve's owner rules out.
    s.start(s.name("vokari-ajeno"), 65534);
    stranger = s.last();
  }
  const std::string wanted = s.name("vokari-fin");
  const std::size_t n = kill_processes([](const ProcessFacts&) { return true; }, std::chrono::seconds(5),
                                       {.owner = uid, .executable_name = wanted, .name_ignores_case = true});
  EXPECT_EQ(n, 1u);
  const auto ended = s.wait_end(named);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);
  EXPECT_TRUE(testkit::still_running(other));
  if (stranger) {
    EXPECT_EQ(kill_processes([](const ProcessFacts&) { return true; }, std::chrono::seconds(5),
                             {.owner = uid, .executable_name = s.name("vokari-ajeno")}),
              0u);
    EXPECT_TRUE(testkit::still_running(*stranger));
  }
}

}  // namespace
}  // namespace vokari::platform
