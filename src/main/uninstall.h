#pragma once
// The uninstall mode: after the user's yes (or with --silencioso), ends the other running
// clients, removes the shortcuts, the URL scheme and the uninstall entry, and deletes the
// program's files and folder. The data folder (identity, name, settings) stays.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/process/processes.h"
#include "platform/store/registry.h"
#include "src/main/registration.h"

namespace vokari::shell {

// Asks the question; true only for "Sí". A question that cannot be asked (no display)
// answers false.
using UninstallQuestion = std::function<bool()>;

// The line on standard error when the program folder is not an absolute path.
inline constexpr std::string_view kRelativeFolderRefusal =
    "Vokari: la carpeta del programa no es una ruta absoluta; no se desinstala nada.";

// The line on standard error when the program folder, or the folder above it, is a
// symbolic link: nothing in it is deleted.
inline constexpr std::string_view kLinkedFolderRefusal =
    "Vokari: la carpeta del programa es un enlace; no se borra nada de lo que hay detrás.";

// Whether `process` is a running client of the installation in `program_folder` (an
// absolute, resolved path) that this user may end: its executable's name is vokari.exe in
// any letter case, it lies inside the program folder, and the process runs as `uid`.
bool is_installed_client(const platform::ProcessFacts& process, std::uint32_t uid,
                         const std::filesystem::path& program_folder);
// What rules most processes out before is_installed_client reads their facts: the owner
// `uid` and the executable's name.
platform::ProcessSieve installed_client_sieve(std::uint32_t uid);

struct UninstallPlaces {
  std::filesystem::path program_folder;  // install_dir()
  DesktopPlaces desktop;
  platform::RegistryStore* store = nullptr;  // none: there is no store to clean
};

// Runs the uninstall mode; the process's exit status (0 in every case the user did not
// meet an error). `ask` is not called when `silent`.
int uninstall(bool silent, const UninstallQuestion& ask, const UninstallPlaces& places);

}  // namespace vokari::shell
