/*
 * Carries the client executable from one program to the next through an exec. The installer side
 * turns the payload into a descriptor with an offset and size, writes the three as text and
 * replaces its own program, passing that text as an argument. The new program finds the argument,
 * parses the numbers and maps the range they describe. The descriptor number means something only
 * because the process stays the same, so the descriptor must still be open after the exec.
 */
#include "installer/window_program.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "installer/install_error.h"
#include "platform/process/program_image.h"
#include "utils/system_error_text.h"

namespace vokari::installer {
namespace {

// Consumes one number from the front of `text`, so successive calls walk through "7:4096:1000". A
// number that isn't last must be followed by a colon, which is consumed too; the last one must use
// up the text, so trailing characters reject it.
template <class T>
std::optional<T> read_number(std::string_view& text, bool last) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  if (last) return text.empty() ? std::optional<T>(value) : std::nullopt;
  if (!text.starts_with(':')) return std::nullopt;
  text.remove_prefix(1);
  return value;
}

int window_failed(const std::error_code& ec) {
  const InstallError error{
      .step = InstallError::Step::Window, .system = ec, .folder = {}, .detail = system_error_text(ec)};
  std::fprintf(stderr, "Vokari: %s\n", user_text(error).c_str());
  return 1;
}

}  // namespace

int become_window_program(std::span<const unsigned char> payload, std::span<const unsigned char> window_program,
                          const std::string& name) {
  // The bytes as the installer's own file holds them; anywhere else, in a memory file.
  auto handed = platform::hand_program_bytes(payload);
  // Overwrites the first error, so a failure of both ways reports the second.
  if (!handed) handed = platform::hand_in_memory_file(payload, "vokari-carga");
  if (!handed) return window_failed(handed.error());
  const std::string place =
      std::to_string(handed->fd) + ":" + std::to_string(handed->offset) + ":" + std::to_string(handed->size);
  const std::error_code failed =
      platform::exec_image(window_program, "vokari-instalador", {name, std::string(kHandedPayloadArgument), place});
  return window_failed(failed);
}

std::optional<std::span<const unsigned char>> handed_payload(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != kHandedPayloadArgument) continue;
    std::string_view text = args[i + 1];
    const auto fd = read_number<int>(text, false);
    const auto offset = fd ? read_number<std::uint64_t>(text, false) : std::nullopt;
    const auto size = offset ? read_number<std::uint64_t>(text, true) : std::nullopt;
    // An empty `size` also covers a bad descriptor or offset, since each read depends on the one
    // before. The sign needs its own check because a signed read accepts "-1".
    if (!size || *fd < 0) return std::nullopt;
    auto mapped = platform::map_handed_bytes({.fd = *fd, .offset = *offset, .size = *size});
    if (!mapped) return std::nullopt;
    return *mapped;
  }
  return std::nullopt;
}

}  // namespace vokari::installer
