// A client for the self-update tests, built with the tests' update key. The tests copy it
// into a temporary program folder and run it there.
//
//   (no arguments)        the start: writes "arrancado" beside itself, with "anterior=1"
//                         when a previous executable was left there, then removes that
//                         leftover as the client's start does.
//   actualizar PORT CA [renombrar-falla]
//                         checks the manifest on https://127.0.0.1:PORT (CA: the test CA's
//                         PEM file) and applies the offer through the update threads; the
//                         hang-up before the end writes "colgado". On success the process
//                         is replaced (the new start lists the descriptors it was
//                         handed in "descriptores"); otherwise prints "error: <text>". With
//                         "renombrar-falla" the second rename of the swap fails; with
//                         "renombrar-cambia" another file takes the new file's name just
//                         before it.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process/processes.h"
#include "src/shell/layout.h"
#include "src/main/leftover.h"
#include "src/update/self_update.h"
#include "tests/update/test_keys.h"

#ifndef VOKARI_UPDATE_PUBLIC_KEY
#error "the test client is built with the tests' update key"
#endif

namespace {

using namespace vokari;

int start(const std::filesystem::path& exe) {
  const bool left = std::filesystem::exists(shell::sibling_executable(exe, shell::kOldExecutableExtension));
  shell::remove_update_leftover(exe);
  // What it was handed beside the standard streams.
  std::string handed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (std::stoi(entry.path().filename().string()) > 2 && !ec) handed += target.string() + "\n";
  }
  std::ofstream(exe.parent_path() / "descriptores") << handed;
  std::ofstream(exe.parent_path() / "arrancado") << (left ? "anterior=1\n" : "anterior=0\n");
  return 0;
}

int run_update(const std::filesystem::path& exe, const std::string& port, const std::string& ca_file,
               std::string_view seam) {
  std::ifstream ca_in(ca_file);
  update::DownloadHost host{
      .host = "127.0.0.1", .port = port, .extra_ca_pem = {std::string(std::istreambuf_iterator<char>(ca_in), {})}};
  const auto key = proto::testkit::hex_array<32>(VOKARI_UPDATE_PUBLIC_KEY);
  auto checked = update::check_update(host, key, shell::kClientVersion);
  if (!checked) {
    std::printf("error: %s\n", update::user_text(checked.error()).c_str());
    return 2;
  }
  if (!*checked) {
    std::printf("nada\n");
    return 3;
  }
  if (seam == "renombrar-falla" || seam == "renombrar-cambia") {
    int calls = 0;
    const std::string fresh = shell::sibling_executable(exe.filename(), shell::kNewExecutableExtension).string();
    auto rename = [&](platform::HeldFolder& folder, const std::string& from, const std::string& to) {
      ++calls;
      if (seam == "renombrar-falla" && calls == 2) return std::make_error_code(std::errc::io_error);
      if (seam == "renombrar-cambia" && calls == 2) {
        // Another file takes the downloaded one's name between the two renames.
        std::ofstream(exe.parent_path() / "intruso") << "#!/bin/sh\necho intruso\n";
        (void)folder.rename("intruso", fresh);
      }
      return update::rename_file(folder, from, to);
    };
    auto installed = update::install_update(**checked, host, exe, update::executable_limits(), rename);
    std::printf("error: %s\n", installed ? "" : update::user_text(installed.error()).c_str());
    return 1;
  }
  // An open file of the running client that the new one must not inherit.
  FILE* own = std::fopen(exe.c_str(), "r");
  (void)own;
  auto state = std::make_shared<update::UpdateState>();
  state->offer = **checked;
  // The hang-up before the end waits until the line below is out, so that it is seen.
  auto printed = std::make_shared<std::atomic<bool>>(false);
  update::UpdateThreads threads(state, host, key, [dir = exe.parent_path(), printed] {
    for (int i = 0; i < 500 && !printed->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream(dir / "colgado") << "1\n";
  });
  const bool first = threads.accept_offer();
  const bool second = threads.accept_offer();
  std::printf("segundo=%d\n", second ? 1 : 0);
  std::fflush(stdout);
  printed->store(true);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (!state->updating) {
        std::printf("error: %s\n", first ? state->status.c_str() : "no empezó");
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto exe = platform::running_executable();
  if (!exe) return 9;
  if (argc == 1) return start(*exe);
  const std::string_view mode = argv[1];
  if (mode == "actualizar" && argc >= 4)
    return run_update(*exe, argv[2], argv[3], argc >= 5 ? std::string_view(argv[4]) : std::string_view());
  return 9;
}
