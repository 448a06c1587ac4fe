#include "platform/store/folders.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "utils/utf8.h"

namespace vokari::platform {

namespace {

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> absolute_variable(const char* name) {
  auto v = variable(name);
  if (v && v->is_absolute()) return v;
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_data_home() {
  if (auto xdg = absolute_variable("XDG_DATA_HOME")) return xdg;
  if (auto home = variable("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// The value of a `KEY="value"` line of `user-dirs.dirs`, its backslash escapes undone;
// nothing when the line does not assign `key`.
std::optional<std::string> assigned(std::string_view line, std::string_view key) {
  skip_blanks(line);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skip_blanks(line);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skip_blanks(line);
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') return value;
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::filesystem::path> user_config_home() {
  if (auto xdg = absolute_variable("XDG_CONFIG_HOME")) return xdg;
  if (auto home = variable("HOME")) return *home / ".config";
  return std::nullopt;
}

// One of the user's folders, as the desktop names them: the last `key` entry of
// `user-dirs.dirs` ("$HOME/..." or an absolute path), else the variable `key` when it is
// an absolute path, else ~/`fallback`. An entry naming the home folder itself switches
// the folder off, and the fallback stands.
std::optional<std::filesystem::path> user_dir(const char* key, const char* fallback) {
  const auto home = variable("HOME");
  std::optional<std::filesystem::path> chosen;
  bool switched_off = false;
  if (const auto config = user_config_home()) {
    std::ifstream file(*config / "user-dirs.dirs");
    for (std::string line; std::getline(file, line);) {
      const auto value = assigned(line, key);
      if (!value || !is_valid_utf8(*value)) continue;
      std::string_view v = *value;
      if (v == "$HOME" || v.starts_with("$HOME/")) {
        if (!home) continue;
        v.remove_prefix(5);
        while (v.starts_with('/')) v.remove_prefix(1);
        chosen = *home / v;
      } else if (v.starts_with('/')) {
        chosen = std::filesystem::path(v);
      }
    }
  }
  if (chosen && home && (*chosen / "").lexically_normal() == (*home / "").lexically_normal()) {
    chosen.reset();
    switched_off = true;
  }
  if (chosen) return chosen;
  if (!switched_off) {
    if (auto xdg = absolute_variable(key)) return xdg;
  }
  if (home) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> local_app_data() { return xdg_data_home(); }

std::optional<std::filesystem::path> programs_menu_dir() {
  if (auto data = xdg_data_home()) return *data / "applications";
  return std::nullopt;
}

std::optional<std::filesystem::path> desktop_dir() { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

std::optional<std::filesystem::path> user_profile() { return variable("HOME"); }

std::optional<std::filesystem::path> user_config_dir() { return user_config_home(); }

std::optional<std::filesystem::path> user_download_dir() { return user_dir("XDG_DOWNLOAD_DIR", "Downloads"); }

}  // namespace vokari::platform
