#pragma once
// Paths a test program reads at run time: programs of this build tree and data folders of the
// source tree. The program's CMake names them with vokari_test_paths (tests/CMakeLists.txt),
// which defines a macro of each name that calls build_path, and writes build_path into a small
// file of the program's own. The paths stay off the compiler's command line, where they
// would differ in every clone and make the compiler cache miss on the program's whole unit.

#include <string_view>

namespace vokari::testkit {

// The path given to vokari_test_paths under `name`; null for a name it was not given.
const char* build_path(std::string_view name);

}  // namespace vokari::testkit
