#pragma once
// The threads of this process by name, as the system keeps it (15 bytes at the most).

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vokari::testkit {

inline std::size_t threads_named(std::string_view name) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) ++n;
  }
  return n;
}

}  // namespace vokari::testkit
