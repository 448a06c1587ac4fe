#include "platform/store/registry.h"

#include <charconv>
#include <vector>

#include "platform/store/atomic_file.h"
#include "platform/store/folders.h"
#include "platform/store/held_folder.h"

namespace vokari::platform {

namespace {

// The values file of a key folder.
constexpr const char* kValuesFile = "valores";
// Values files beyond this are not read (a key holds a few short values).
constexpr std::size_t kMaxValuesFile = 1 << 20;

// One line per value: type letter, escaped name, escaped content, separated by tabs.
// Escapes: \\ \t \n.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    if (s[i] == '\\')
      out += '\\';
    else if (s[i] == 't')
      out += '\t';
    else if (s[i] == 'n')
      out += '\n';
    else
      return std::nullopt;
  }
  return out;
}

std::map<std::string, RegistryValue> parse_values(std::string_view text) {
  std::map<std::string, RegistryValue> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto t1 = line.find('\t');
    if (t1 != 1) continue;
    const auto t2 = line.find('\t', 2);
    if (t2 == std::string_view::npos) continue;
    auto name = unescape(line.substr(2, t2 - 2));
    auto content = unescape(line.substr(t2 + 1));
    if (!name || !content) continue;  // a damaged line is skipped
    if (line[0] == 's') {
      values[*name] = std::move(*content);
    } else if (line[0] == 'd') {
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(content->data(), content->data() + content->size(), n);
      if (ec == std::errc() && p == content->data() + content->size()) values[*name] = n;
    }
  }
  return values;
}

std::string format_values(const std::map<std::string, RegistryValue>& values) {
  std::string out;
  for (const auto& [name, value] : values) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      out += "s\t" + escape(name) + "\t" + escape(*s) + "\n";
    } else {
      out += "d\t" + escape(name) + "\t" + std::to_string(std::get<std::uint32_t>(value)) + "\n";
    }
  }
  return out;
}

}  // namespace

std::optional<RegistryStore> RegistryStore::user() {
  auto config = user_config_dir();
  if (!config) return std::nullopt;
  return RegistryStore(*config / "vokari-registro");
}

std::optional<std::filesystem::path> RegistryStore::folder(std::string_view key) const {
  std::filesystem::path p = root_;
  if (key.empty()) return std::nullopt;
  while (true) {
    const auto sep = key.find('\\');
    const std::string_view part = key.substr(0, sep);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    p /= std::string(part);
    if (sep == std::string_view::npos) break;
    key.remove_prefix(sep + 1);
  }
  return p;
}

std::error_code RegistryStore::set(std::string_view key, std::string_view name, const RegistryValue& value) {
  return set_values(key, {{std::string(name), value}});
}

std::error_code RegistryStore::set_values(std::string_view key, const std::map<std::string, RegistryValue>& changes,
                                          AtomicWriteBatch* batch) {
  auto dir = folder(key);
  if (!dir) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return ec;
  std::string text;
  const bool read = !read_whole_file(*dir / kValuesFile, text, kMaxValuesFile, batch);
  auto all = read ? parse_values(text) : std::map<std::string, RegistryValue>{};
  for (const auto& [name, value] : changes) all[name] = value;
  std::string changed = format_values(all);
  // Values that are already there as they would be written are left alone: every start
  // sets the scheme's entries again, and a replacement costs a sync of the disk.
  if (read && changed == text) return {};
  return write_file_atomically(*dir / kValuesFile, changed, batch);
}

std::optional<RegistryValue> RegistryStore::get(std::string_view key, std::string_view name) const {
  auto all = values(key);
  auto it = all.find(std::string(name));
  if (it == all.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, RegistryValue> RegistryStore::values(std::string_view key) const {
  auto dir = folder(key);
  if (!dir) return {};
  std::string text;
  if (read_whole_file(*dir / kValuesFile, text, kMaxValuesFile)) return {};
  return parse_values(text);
}

bool RegistryStore::key_exists(std::string_view key) const {
  auto dir = folder(key);
  std::error_code ec;
  return dir && std::filesystem::is_directory(*dir, ec);
}

std::error_code RegistryStore::delete_tree(std::string_view key) {
  auto dir = folder(key);
  if (!dir) return std::make_error_code(std::errc::invalid_argument);
  // The store's folder and the key's parents are walked by descriptors: a link put in
  // place of one of them is refused, never followed to delete what lies behind it.
  const std::filesystem::path way = dir->lexically_relative(root_.parent_path());
  auto parent = HeldFolder::open_way(root_.parent_path(), way.parent_path());
  if (!parent) return parent.error() == std::errc::no_such_file_or_directory ? std::error_code() : parent.error();
  // A link at the key itself is removed as the link it is.
  return parent->remove_tree(dir->filename().string());
}

}  // namespace vokari::platform
