#include "src/main/uninstall.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/store/held_folder.h"
#include "src/shell/layout.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;

bool same_name_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// `path` lies below `folder` (both absolute and normal), by whole components.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last component of a folder written with a slash
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end();
}

// Deletes the executables and then the program folder (only when nothing else is left in
// it). The folder and the one above it (Programs/Vokari) are the program's own and are
// walked by descriptors: a link in place of either is refused, so nothing behind it is
// deleted. What is above them is the user's data folder, taken as it is named.
void remove_program_files(const fs::path& program_folder) {
  const fs::path folder = program_folder.lexically_normal();
  const fs::path parent = folder.parent_path();
  const auto refused = [](const std::error_code& ec) {
    if (ec == std::errc::too_many_symbolic_link_levels) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kLinkedFolderRefusal.size()), kLinkedFolderRefusal.data());
    }
  };
  auto above = platform::HeldFolder::open_way(parent.parent_path(), parent.filename());
  if (!above) return refused(above.error());
  auto held = above->folder(folder.filename().string());
  if (!held) return refused(held.error());
  for (const fs::path& name : {fs::path(kExecutableName), sibling_executable(kExecutableName, kOldExecutableExtension),
                               sibling_executable(kExecutableName, kNewExecutableExtension)}) {
    (void)held->remove(name.string());
  }
  (void)above->remove_folder(folder.filename().string());
}

}  // namespace

bool is_installed_client(const platform::ProcessFacts& process, std::uint32_t uid, const fs::path& program_folder) {
  if (process.uid != uid || process.euid != uid) return false;
  if (!same_name_ignoring_case(process.executable.filename().string(), kProcessImageName)) return false;
  return inside(process.executable.lexically_normal(), program_folder);
}

platform::ProcessSieve installed_client_sieve(std::uint32_t uid) {
  return {.owner = uid, .executable_name = kProcessImageName, .name_ignores_case = true};
}

int uninstall(bool silent, const UninstallQuestion& ask, const UninstallPlaces& places) {
  // A relative folder would be taken from wherever the process happens to run.
  if (!places.program_folder.is_absolute()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRelativeFolderRefusal.size()), kRelativeFolderRefusal.data());
    return 0;
  }
  if (!silent && !(ask && ask())) return 0;

  // The running clients are matched by their resolved executable paths.
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(places.program_folder, ec);
  if (ec) folder = places.program_folder.lexically_normal();
  const std::uint32_t uid = platform::current_user_id();
  (void)platform::kill_processes([&](const platform::ProcessFacts& p) { return is_installed_client(p, uid, folder); },
                                 std::chrono::seconds(5), installed_client_sieve(uid));

  remove_registration(places.store, places.desktop);

  remove_program_files(places.program_folder);
  // Programs too, when nothing else is left in it (rmdir never follows a link).
  remove_empty_folders(places.program_folder, 2);
  return 0;
}

}  // namespace vokari::shell
