#include "src/main/registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/store/atomic_file.h"
#include "platform/store/folders.h"
#include "src/shell/layout.h"

namespace vokari::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultsSection = "[Default Applications]";
// More than any desktop's mimeapps.list: a larger file is left alone.
constexpr std::size_t kMaxMimeapps = 1 << 20;
// A desktop file or mimeapps.list made here: readable by all, as the desktop's own are.
constexpr unsigned kPublicFileMode = 0644;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool all_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

bool is_section(std::string_view line) { return trim(line).starts_with('['); }

// The key of a "key=value" line, or empty.
std::string_view key_of(std::string_view line) {
  const auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : trim(line.substr(0, eq));
}

// Calls `edit` on the line of `type` in the defaults section (none when it has none) and
// gives the lines back; `edit` gives the line's new text, or none to drop it.
template <typename Edit>
std::vector<std::string> edit_default(std::string_view text, std::string_view type, bool add_missing, Edit edit) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) lines.emplace_back(line);
  std::optional<std::size_t> section;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) == kDefaultsSection) {
      section = i;
      continue;
    }
    if (!section || is_section(lines[i])) {
      if (section && is_section(lines[i])) break;
      continue;
    }
    if (key_of(lines[i]) != type) continue;
    if (auto replaced = edit(std::string_view(lines[i]).substr(lines[i].find('=') + 1))) {
      lines[i] = std::string(type) + "=" + *replaced;
    } else {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return lines;
  }
  if (!add_missing) return lines;
  auto added = edit(std::string_view());
  if (!added) return lines;
  const std::string line = std::string(type) + "=" + *added;
  if (section) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*section) + 1, line);
  } else {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(kDefaultsSection);
    lines.push_back(line);
  }
  return lines;
}

// The defaults section goes when nothing but blank lines is left in it (with the blank
// lines before it, when it was the last section).
void drop_empty_defaults(std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) != kDefaultsSection) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !is_section(lines[end]) && trim(lines[end]).empty()) ++end;
    if (end < lines.size() && !is_section(lines[end])) return;  // it still holds something
    std::size_t begin = i;
    if (end == lines.size()) {
      while (begin > 0 && trim(lines[begin - 1]).empty()) --begin;
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(begin), lines.begin() + static_cast<std::ptrdiff_t>(end));
    return;
  }
}

// The permissions `path` has now, or `fallback` when there is no such file: a file that is
// rewritten keeps its mode.
unsigned mode_of(const fs::path& path, unsigned fallback) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return st.st_mode & 07777;
}

// Replaces `path` by `content` atomically (through `batch` when there is one), keeping the
// file's mode; a new file gets `fallback`.
void replace_keeping_mode(const fs::path& path, const std::string& content, unsigned fallback,
                          platform::AtomicWriteBatch* batch) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const unsigned mode = mode_of(path, fallback);
  if (batch) {
    (void)batch->add(path, content, mode);
    return;
  }
  platform::AtomicWriteBatch now;
  if (!now.add(path, content, mode)) (void)now.commit();
}

// Writes `content` to `path` unless it already holds exactly that.
void write_if_changed(const fs::path& path, const std::string& content, platform::AtomicWriteBatch* batch) {
  std::string current;
  if (!platform::read_whole_file(path, current, content.size() + 1, batch) && current == content) return;
  replace_keeping_mode(path, content, kPublicFileMode, batch);
}

// Rewrites mimeapps.list through `change`. A file that exists but cannot be read (a
// symbolic link, say, which the atomic write would replace) is left alone.
template <typename Change>
void update_mimeapps(const std::optional<fs::path>& path, Change change, platform::AtomicWriteBatch* batch = nullptr) {
  if (!path) return;
  std::string text;
  const auto ec = platform::read_whole_file(*path, text, kMaxMimeapps, batch);
  if (ec && ec != std::errc::no_such_file_or_directory) return;
  const std::string changed = change(text);
  if (changed == text) return;
  if (all_blank(changed)) {
    // Nothing is left in it: the file goes rather than stay behind empty.
    if (batch) {
      batch->remove(*path);
    } else {
      std::error_code ignored;
      fs::remove(*path, ignored);
    }
    return;
  }
  replace_keeping_mode(*path, changed, kPublicFileMode, batch);
}

// The folder of `key` in the store (gone already, as a rule), each of its parent keys'
// folders and the store's root, while empty.
void remove_empty_key_folders(const platform::RegistryStore& store, std::string_view key) {
  fs::path folder = store.root();
  int depth = 0;
  for (std::size_t pos = 0; pos <= key.size(); ++depth) {
    auto end = key.find('\\', pos);
    if (end == std::string_view::npos) end = key.size();
    folder /= std::string(key.substr(pos, end - pos));
    pos = end + 1;
  }
  remove_empty_folders(folder, depth + 1);
}

void remove_file(const std::optional<fs::path>& folder, std::string_view name) {
  if (!folder) return;
  std::error_code ignored;
  fs::remove(*folder / name, ignored);
}

}  // namespace

DesktopPlaces DesktopPlaces::user() {
  DesktopPlaces places;
  places.programs_menu = platform::programs_menu_dir();
  places.desktop = platform::desktop_dir();
  if (auto config = platform::user_config_dir()) places.mimeapps = *config / "mimeapps.list";
  if (auto data = platform::local_app_data()) places.icon_theme = *data / "icons" / "hicolor";
  return places;
}

std::string with_default_handler(std::string_view text, std::string_view type, std::string_view desktop_id) {
  return join_lines(edit_default(
      text, type, true, [&](std::string_view) { return std::optional<std::string>(std::string(desktop_id) + ";"); }));
}

std::string without_default_handler(std::string_view text, std::string_view type, std::string_view desktop_id) {
  const std::size_t before = split_lines(text).size();
  auto lines = edit_default(text, type, false, [&](std::string_view value) -> std::optional<std::string> {
    std::string kept;
    bool named = false;
    for (std::size_t pos = 0; pos <= value.size();) {
      auto end = value.find(';', pos);
      if (end == std::string_view::npos) end = value.size();
      const auto id = trim(value.substr(pos, end - pos));
      if (id == desktop_id)
        named = true;
      else if (!id.empty())
        kept += std::string(id) + ";";
      pos = end + 1;
    }
    if (!named) return std::string(value);
    if (kept.empty()) return std::nullopt;
    return kept;
  });
  // A section left empty by taking the line out goes too.
  if (lines.size() < before) drop_empty_defaults(lines);
  return join_lines(lines);
}

void register_url_scheme(platform::RegistryStore* store, const DesktopPlaces& places, const fs::path& exe,
                         platform::AtomicWriteBatch* batch) {
  if (store) write_entries(*store, url_scheme_entries(exe), batch);
  if (places.programs_menu) {
    write_if_changed(*places.programs_menu / kUrlHandlerName, url_handler_desktop_entry(exe), batch);
  }
  update_mimeapps(
      places.mimeapps,
      [](const std::string& text) { return with_default_handler(text, kUrlSchemeType, kUrlHandlerName); }, batch);
}

void refresh_display_version(platform::RegistryStore& store) {
  if (store.key_exists(kUninstallKey)) (void)store.set(kUninstallKey, "DisplayVersion", std::string(kClientVersion));
}

void remove_registration(platform::RegistryStore* store, const DesktopPlaces& places) {
  remove_file(places.programs_menu, kShortcutName);
  remove_file(places.desktop, kShortcutName);
  remove_file(places.icon_theme, kIconFile);
  // icons/hicolor/scalable/apps and its parents, while empty.
  if (places.icon_theme) remove_empty_folders((*places.icon_theme / kIconFile).parent_path(), 4);
  if (store) {
    (void)store->delete_tree(kUninstallKey);
    (void)store->delete_tree(kUrlSchemeKey);
    // The keys' parents, and the store itself, when nothing else is kept in them.
    remove_empty_key_folders(*store, kUninstallKey);
    remove_empty_key_folders(*store, kUrlSchemeKey);
  }
  remove_file(places.programs_menu, kUrlHandlerName);
  if (places.programs_menu) remove_empty_folders(*places.programs_menu, 1);
  update_mimeapps(places.mimeapps, [](const std::string& text) {
    return without_default_handler(text, kUrlSchemeType, kUrlHandlerName);
  });
}

void remove_empty_folders(const fs::path& folder, int levels) {
  fs::path at = folder;
  // rmdir removes only an empty folder, and never follows a link.
  for (int i = 0; i < levels && at.has_relative_path(); ++i, at = at.parent_path()) {
    if (::rmdir(at.c_str()) != 0 && errno != ENOENT) return;
  }
}

}  // namespace vokari::shell
