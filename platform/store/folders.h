#pragma once
// The user's known folders, as the desktop names them (the XDG base and user directories).

#include <filesystem>
#include <optional>

namespace vokari::platform {

// The per-user application-data folder: `XDG_DATA_HOME` when it is an absolute path, else
// `~/.local/share`. Nothing when no folder can be named (no usable `HOME`).
std::optional<std::filesystem::path> local_app_data();

// The user's home folder, `HOME`; nothing when it is not set (or is not valid UTF-8).
std::optional<std::filesystem::path> user_profile();

// The per-user configuration folder: `XDG_CONFIG_HOME` when absolute, else `~/.config`.
std::optional<std::filesystem::path> user_config_dir();

// The folder of the user's menu entries: `applications` in the XDG data home
// (`XDG_DATA_HOME` when absolute, else `~/.local/share`).
std::optional<std::filesystem::path> programs_menu_dir();

// The user's desktop and download folders, as the desktop names them: the
// `XDG_DESKTOP_DIR` (`XDG_DOWNLOAD_DIR`) entry of `user-dirs.dirs` in the configuration
// folder ("$HOME/..." or an absolute path; the last entry counts), else the variable of
// that name when it is an absolute path, else `~/Desktop` (`~/Downloads`). An entry that
// names the home folder itself (the desktop's way of switching the folder off) counts as
// none. Nothing when no folder can be named.
std::optional<std::filesystem::path> desktop_dir();
std::optional<std::filesystem::path> user_download_dir();

}  // namespace vokari::platform
