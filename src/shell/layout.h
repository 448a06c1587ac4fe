#pragma once
// Where the client lives and what it registers: the names the client and its installer
// share. Both programs must use exactly these.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/registry.h"

namespace vokari::shell {

inline constexpr std::string_view kClientVersion = "0.2.6";
inline constexpr std::string_view kProductName = "Vokari";

// The program folder and its files.
inline constexpr std::string_view kExecutableName = "Vokari.exe";
inline constexpr std::string_view kNewExecutableExtension = "nuevo";
inline constexpr std::string_view kOldExecutableExtension = "anterior";
// How running clients are recognised, compared without regard to case.
inline constexpr std::string_view kProcessImageName = "vokari.exe";
// The shortcut in the programs menu and, when chosen, on the desktop.
inline constexpr std::string_view kShortcutName = "Vokari.desktop";
// The hidden menu entry that opens vokari: links, beside the shortcut in the programs menu,
// and the link type it is the default handler of (in the user's mimeapps.list).
inline constexpr std::string_view kUrlHandlerName = "vokari-enlace.desktop";
inline constexpr std::string_view kUrlSchemeType = "x-scheme-handler/vokari";
// The program's icon in the user's hicolor theme (icons/hicolor under the application-data
// folder), named by the shortcuts.
inline constexpr std::string_view kIconName = "vokari";
inline constexpr std::string_view kIconFile = "scalable/apps/vokari.svg";

// The data folder's files.
inline constexpr std::string_view kIdentityFile = "identidad.bin";
inline constexpr std::string_view kNameFile = "nombre.txt";
inline constexpr std::string_view kSettingsFile = "ajustes.txt";
inline constexpr std::string_view kNoiseFile = "ruido.txt";
inline constexpr std::string_view kDiagnosticsFile = "diagnostico.log";

// The per-user registry keys.
inline constexpr std::string_view kUrlSchemeKey = "Software\\Classes\\vokari";
inline constexpr std::string_view kUrlCommandKey = "Software\\Classes\\vokari\\shell\\open\\command";
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vokari";
// The client executable's size in KiB, as the uninstall entry states it.
inline constexpr std::uint32_t kEstimatedSizeKiB = 31278;

// The maker's name in the uninstall entry; a setting of the build.
std::string_view publisher();

// <application-data folder>/Programs/Vokari (the platform layer's, `XDG_DATA_HOME` or
// ~/.local/share); the relative Programs/Vokari when there is none.
std::filesystem::path install_dir();
// install_dir()/Vokari.exe.
std::filesystem::path installed_exe_path();
// <application-data folder>/Vokari (`XDG_DATA_HOME` or ~/.local/share), or ./Vokari when
// there is no application-data folder. Only computes the path.
std::filesystem::path data_dir();

// The running executable's path with its extension replaced ("nuevo" or "anterior").
std::filesystem::path sibling_executable(const std::filesystem::path& exe, std::string_view extension);

// The URL scheme's command: the executable in double quotes, a blank, "%1" in double quotes.
std::string url_command(const std::filesystem::path& exe);

// One value to write into the registry.
struct RegistryEntry {
  std::string key;
  std::string name;  // empty: the key's default value
  platform::RegistryValue value;
  bool operator==(const RegistryEntry&) const = default;
};

// The URL scheme's values for `exe`.
std::vector<RegistryEntry> url_scheme_entries(const std::filesystem::path& exe);
// The uninstall entry's ten values for `exe` in `folder`; `estimated_kib` is the
// executable's size in KiB.
std::vector<RegistryEntry> uninstall_entries(const std::filesystem::path& exe, const std::filesystem::path& folder,
                                             std::uint32_t estimated_kib = kEstimatedSizeKiB);
// Writes every entry (through `batch` when there is one); a failed write is ignored, as
// both programs do.
void write_entries(platform::RegistryStore& store, const std::vector<RegistryEntry>& entries,
                   platform::AtomicWriteBatch* batch = nullptr);

// `path` as one argument of a desktop entry's Exec value: as it stands when it is an
// absolute path of plain characters (no blank, quote, backslash, % or shell character), so
// that every launcher runs it; otherwise quoted, escaped, and with every % doubled, so that
// the launcher hands it on whole and never reads a field code in it.
std::string desktop_exec_argument(const std::filesystem::path& path);

// The desktop entry that hands vokari: links to `exe` (the URL scheme's second form): the
// link comes after "--", as the second argument.
std::string url_handler_desktop_entry(const std::filesystem::path& exe);

// The shortcut (menu and desktop) that starts `exe` without arguments, in its folder,
// with the program's icon.
std::string shortcut_desktop_entry(const std::filesystem::path& exe);

// The program's icon (SVG): the three bars of the logo on the dark panel.
std::string_view icon_svg();

}  // namespace vokari::shell
