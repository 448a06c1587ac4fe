#pragma once
// A program carried inside this one as bytes, run in this process's place without a file
// of it anywhere on disk; and bytes handed across to it by a descriptor.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vokari::platform {

// Bytes handed to the program this process becomes: a descriptor that stays open across
// the exec, and the place of the bytes in its file.
struct HandedBytes {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// `bytes`, linked into this program, as its own file holds them (see ProgramBytes); an
// error when they are not part of it.
std::expected<HandedBytes, std::error_code> hand_program_bytes(std::span<const unsigned char> bytes);

// `bytes` in a fresh memory file (sealed against any change) named `name`, handed over
// as a whole.
std::expected<HandedBytes, std::error_code> hand_in_memory_file(std::span<const unsigned char> bytes, const char* name);

// The handed bytes, mapped read-only for the rest of the process; the descriptor is closed.
// The file must hold all of them.
std::expected<std::span<const unsigned char>, std::error_code> map_handed_bytes(const HandedBytes& handed);

// Replaces this process's program with the executable whose file is `image` (kept in a
// sealed memory file named `name`), run with `args` (its name first) and this process's
// environment; the process id stays. Descriptors without close-on-exec go along.
// Returns only when it failed, with the reason.
std::error_code exec_image(std::span<const unsigned char> image, const char* name,
                           const std::vector<std::string>& args);

}  // namespace vokari::platform
