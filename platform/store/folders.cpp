#include "platform/store/folders.h"

#include <cstdlib>
#include <string_view>

#include "utils/utf8.h"

namespace vokari::platform {

namespace {

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::filesystem::path> variable(const char* name, bool* set_but_invalid = nullptr) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) {
    if (set_but_invalid) *set_but_invalid = true;
    return std::nullopt;
  }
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

}  // namespace

std::optional<std::filesystem::path> local_app_data() {
  bool invalid = false;
  if (auto v = variable("LOCALAPPDATA", &invalid)) return v;
  if (invalid) return std::nullopt;
  return xdg_data_home();
}

std::optional<std::filesystem::path> programs_menu_dir() {
  if (auto data = xdg_data_home()) return *data / "applications";
  return std::nullopt;
}

std::optional<std::filesystem::path> desktop_dir() {
  if (auto xdg = absolute_variable("XDG_DESKTOP_DIR")) return xdg;
  if (auto home = variable("HOME")) return *home / "Desktop";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile() {
  if (auto v = variable("USERPROFILE")) return v;
  return variable("HOME");
}

std::optional<std::filesystem::path> user_config_dir() {
  if (auto xdg = absolute_variable("XDG_CONFIG_HOME")) return xdg;
  if (auto home = variable("HOME")) return *home / ".config";
  return std::nullopt;
}

}  // namespace vokari::platform
