/*
 * Decides the start mode from a copy of the arguments, whose originals are blanked once copied.
 */
#include "src/main/command_line.h"

#include <cstring>

namespace vokari::shell {

namespace {
bool is_switch(std::string_view arg) { return arg == kUninstallSwitch || arg == kSilentSwitch; }
}  // namespace

CommandLine read_command_line(std::span<const std::string> args) {
  CommandLine line;
  if (args.empty()) return line;
  if (args[0] == kEndOfSwitches) {
    if (args.size() > 1) line.link_argument = 1;
    return line;
  }
  if (!is_switch(args[0])) {
    line.link_argument = 0;
    return line;
  }
  bool uninstall = false, silent = false;
  // Order doesn't matter here: "--silencioso --desinstalar" gives UninstallSilently, while
  // "--silencioso" alone stays a Start with no link.
  for (const auto& arg : args) {
    if (arg == kEndOfSwitches) break;
    uninstall |= arg == kUninstallSwitch;
    silent |= arg == kSilentSwitch;
  }
  if (uninstall) line.mode = silent ? StartMode::UninstallSilently : StartMode::UninstallAsking;
  return line;
}

std::vector<std::string> take_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  // Runs only after the copies are made, and from index 1, so the program path stays.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  return args;
}

}  // namespace vokari::shell
