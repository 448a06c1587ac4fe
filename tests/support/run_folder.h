#pragma once
// Where a run of a test program leaves its pictures and scratch files: one folder per run
// under TMPDIR (else /tmp), named after the program, made on first use. Two runs, or two
// programs running at once, never write the same file, and a failure names the file it
// left. The folder is removed when the program ends if nothing was left in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vokari::testkit {

// TMPDIR when set, else /tmp.
inline std::filesystem::path temp_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

class RunFolder {
 public:
  // This run's folder (vokari-<program>-XXXXXX under temp_base()).
  static const std::filesystem::path& path() {
    static RunFolder folder;
    return folder.path_;
  }

 private:
  RunFolder() {
    std::error_code ec;
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
    if (program.empty()) program = "prueba";
    std::string pattern = (temp_base() / ("vokari-" + program + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      made_ = true;
    } else {
      path_ = temp_base();
    }
  }
  ~RunFolder() {
    std::error_code ec;
    if (made_ && std::filesystem::is_empty(path_, ec)) std::filesystem::remove(path_, ec);
  }

  std::filesystem::path path_;
  bool made_ = false;
};

// The running test's name (Suite.Name, or the program's when no test runs), fit for a file name.
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "programa";
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// A file of the running test in this run's folder: "<Suite.Name>-<what>".
inline std::filesystem::path test_file(std::string_view what) {
  return RunFolder::path() / (current_test_name() + "-" + std::string(what));
}

// A new folder of the running test in this run's folder ("<Suite.Name>-<what>"), made now.
inline std::filesystem::path scratch_folder(std::string_view what) {
  const std::filesystem::path folder = test_file(what);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return folder;
}

}  // namespace vokari::testkit
