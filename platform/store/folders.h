#pragma once
// The user's known folders.

#include <filesystem>
#include <optional>

namespace vokari::platform {

// The per-user application-data folder: `LOCALAPPDATA` when it is set (tests set it);
// otherwise the XDG data home (`XDG_DATA_HOME` when absolute, else `~/.local/share`).
// Nothing when `LOCALAPPDATA` is set but not valid UTF-8, or when no folder can be named.
std::optional<std::filesystem::path> local_app_data();

// The user's home folder: `USERPROFILE` when set, else `HOME`; nothing when neither is
// set (or is not valid UTF-8).
std::optional<std::filesystem::path> user_profile();

// The per-user configuration folder: `XDG_CONFIG_HOME` when absolute, else `~/.config`.
std::optional<std::filesystem::path> user_config_dir();

// The folder of the user's menu entries: `applications` in the XDG data home
// (`XDG_DATA_HOME` when absolute, else `~/.local/share`).
std::optional<std::filesystem::path> programs_menu_dir();

// The user's desktop folder: `XDG_DESKTOP_DIR` when absolute, else `~/Desktop`.
std::optional<std::filesystem::path> desktop_dir();

}  // namespace vokari::platform
