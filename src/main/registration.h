#pragma once
// What the client registers on the desktop and in the registry store, kept current on
// every start and removed by the uninstall: the URL scheme (store values, the hidden
// handler entry and the user's default for vokari: links), the uninstall entry's version,
// and the two shortcuts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/store/registry.h"

namespace vokari::shell {

// The user's folders and files the desktop side lives in; a place the environment cannot
// name is none and skipped.
struct DesktopPlaces {
  std::optional<std::filesystem::path> programs_menu;  // shortcut and the handler entry
  std::optional<std::filesystem::path> desktop;        // the desktop shortcut
  std::optional<std::filesystem::path> mimeapps;       // the user's mimeapps.list
  std::optional<std::filesystem::path> icon_theme;     // the user's hicolor icon folder
  static DesktopPlaces user();
};

// mimeapps.list text in which `type` opens with `desktop_id` by default: its line in
// "[Default Applications]" is replaced (or added, with the section when missing);
// everything else stays as it was.
std::string with_default_handler(std::string_view text, std::string_view type, std::string_view desktop_id);
// mimeapps.list text in which the default of `type` no longer names `desktop_id` (the
// line goes when nothing else is left on it, and the section when that leaves it empty).
std::string without_default_handler(std::string_view text, std::string_view type, std::string_view desktop_id);

// Points the URL scheme at `exe`: the three store values, the handler entry in the
// programs menu folder and the user's default for the link type. Every failure is
// ignored; a file already holding what it should is not rewritten. With a `batch` the
// files are replaced on its commit.
void register_url_scheme(platform::RegistryStore* store, const DesktopPlaces& places, const std::filesystem::path& exe,
                         platform::AtomicWriteBatch* batch = nullptr);

// Sets the uninstall entry's DisplayVersion to the client version, only when the entry
// exists: it is never created here.
void refresh_display_version(platform::RegistryStore& store);

// Removes the two shortcuts, the program's icon, the handler entry, the link-type default when it names the
// handler, and the store's uninstall and URL-scheme trees, with the folders and the
// mimeapps.list section that only they kept (a mimeapps.list left empty goes). Failures
// are ignored.
void remove_registration(platform::RegistryStore* store, const DesktopPlaces& places);

// Removes `folder` and then up to `levels` - 1 of its parents, each only while it is empty
// (one already gone counts as removed).
void remove_empty_folders(const std::filesystem::path& folder, int levels);

}  // namespace vokari::shell
