#pragma once
// Whether this process has a shared library mapped: for checks that a library is opened
// only when it is first needed.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vokari::testkit {

// True when a mapping of this process names `library` (a file name or a part of one).
inline bool library_mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(library) != std::string::npos;
}

}  // namespace vokari::testkit
