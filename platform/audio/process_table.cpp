/*
 * Takes a snapshot of the processes from /proc and answers ancestry questions from that snapshot
 * alone. read_process_table keeps the folders whose names are numbers and has read_stat find each
 * one's parent and name; in_process_tree only follows the finished map, so its answer is as old as
 * the table.
 */
#include "platform/audio/process_table.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

namespace vokari::platform::audio {
namespace {

namespace fs = std::filesystem;

std::optional<uint32_t> parse_pid(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12a" stops at the 'a' and gives nothing, as does "self".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the
// fields after it are found from the last ')'.
std::optional<ProcessEntry> read_stat(const fs::path& dir) {
  std::ifstream in(dir / "stat");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string stat = buffer.str();
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  uint32_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  // From "7 (a (b) c) S 3" come the name "a (b) c" and parent 3. A file that could not be read
  // leaves an empty text, already turned away for having no '('.
  ProcessEntry entry{parent, stat.substr(open + 1, close - open - 1)};
  // The command name is cut at 15 bytes; the executable's own name is whole.
  std::error_code ec;
  const fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && exe.has_filename()) entry.name = exe.filename().string();
  return entry;
}

}  // namespace

ProcessTable read_process_table() {
  ProcessTable table;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = parse_pid(it->path().filename().string());
    if (!pid) continue;
    if (auto entry = read_stat(it->path())) table.emplace(*pid, std::move(*entry));
  }
  return table;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool in_process_tree(const ProcessTable& table, uint32_t pid, uint32_t root) {
  // The step limit ends the walk even if the parents in the table form a ring.
  for (std::size_t steps = 0; steps <= table.size(); ++steps) {
    if (pid == root) return true;
    const auto it = table.find(pid);
    if (it == table.end() || it->second.parent == pid) return false;
    pid = it->second.parent;
  }
  return false;
}

}  // namespace vokari::platform::audio
