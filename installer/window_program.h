#pragma once
// The installer's window is a program of its own, carried inside the installer: the
// silent installation then loads none of the window's libraries (the display, the drawing,
// fonts and images), and the window's program loads them only when it is asked for. The
// installer becomes that program, in the same process, and hands it the client executable
// it carries by a descriptor, without copying it.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vokari::installer {

// The argument the window's program takes the client's bytes by: a descriptor, their
// offset in its file and their size, "fd:offset:size".
inline constexpr std::string_view kHandedPayloadArgument = "--carga";

// Replaces this process's program with `window_program`, handing it `payload`; `name` is
// its first argument. Returns only when that failed: the exit code, with a line on
// standard error.
int become_window_program(std::span<const unsigned char> payload, std::span<const unsigned char> window_program,
                          const std::string& name);

// In the window's program: the client's bytes handed over by the installer on the command
// line `args` (its name first), mapped read-only for the rest of the process; none when
// they are missing or cannot be read.
std::optional<std::span<const unsigned char>> handed_payload(const std::vector<std::string>& args);

}  // namespace vokari::installer
