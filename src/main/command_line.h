#pragma once
// The client's command line: the uninstall switches and the invitation link.
//
// A switch counts only when the first argument is one: a link (or anything else) first
// means no switch is honoured, so a crafted link cut into several arguments can never
// uninstall. "--" ends the switches, and the argument after a leading "--" is the link
// (the scheme handler starts the client as `Vokari.exe -- <link>`).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vokari::shell {

inline constexpr std::string_view kUninstallSwitch = "--desinstalar";
inline constexpr std::string_view kSilentSwitch = "--silencioso";
inline constexpr std::string_view kEndOfSwitches = "--";

enum class StartMode { Start, UninstallAsking, UninstallSilently };

struct CommandLine {
  StartMode mode = StartMode::Start;
  // Index in the arguments (the program path not counted) of the one that may hold an
  // invitation link; none when no argument is in that place.
  std::optional<std::size_t> link_argument;
  bool operator==(const CommandLine&) const = default;
};

// Reads the arguments after the program path. Switches are compared byte for byte.
CommandLine read_command_line(std::span<const std::string> args);

// Copies the arguments after the program path, then overwrites their bytes in the
// process's own argument area with zeros, so that the link (which holds the room's
// secret) cannot be read from the process list. Call it first, before any thread starts.
std::vector<std::string> take_arguments(int argc, char** argv);

}  // namespace vokari::shell
