#pragma once
// The user's view of the running processes: each one's parent and executable name, read
// from the system's process list.

#include <cstdint>
#include <string>
#include <unordered_map>

namespace vokari::platform::audio {

struct ProcessEntry {
  uint32_t parent = 0;
  std::string name;  // executable file name, without its folder

  bool operator==(const ProcessEntry&) const = default;
};

using ProcessTable = std::unordered_map<uint32_t, ProcessEntry>;

// Every process that can be read now; processes that end while the list is read are left
// out.
ProcessTable read_process_table();

uint32_t current_process_id();

// True when `pid` is `root` or one of its descendants. Walks parents through the table,
// at most as many steps as the table has entries.
bool in_process_tree(const ProcessTable& table, uint32_t pid, uint32_t root);

}  // namespace vokari::platform::audio
