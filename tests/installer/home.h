#pragma once
// A temporary home for the installer's tests: HOME, the XDG folders and the registry store
// of its own, with the places an installation writes to.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "installer/install.h"
#include "tests/main/temp_home.h"

namespace vokari::installer::testkit {

namespace fs = std::filesystem;

// The client's temporary home, with nothing else of the session's environment.
struct TempHome : vokari::testkit::TempHome {
  fs::path icon = local / "icons" / "hicolor" / "scalable" / "apps" / "vokari.svg";

  TempHome() {
    env.set("XDG_CACHE_HOME", (home / ".cache").string());
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
  }

  InstallPlaces places() {
    return {.program_folder = program,
            .desktop = {.programs_menu = menu,
                        .desktop = desktop,
                        .mimeapps = config / "mimeapps.list",
                        .icon_theme = local / "icons" / "hicolor"},
            .store = &store};
  }
};

// The Welcome screen's title and button per installed version (none: not installed).
// Newer installed versions are named as such rather than offered an "update"; a stored
// version is shown as it stands, never read as a format.
struct WelcomeCase {
  std::optional<std::string> installed;
  std::string title, button;
};
inline const std::vector<WelcomeCase> kWelcomeCases = {
    {std::nullopt, "Instalar la versión 0.2.6", "Instalar"},
    {"0.2.6", "Reinstalar la versión 0.2.6", "Reinstalar"},
    {"0.2.6.0", "Reinstalar la versión 0.2.6", "Reinstalar"},
    {"0.2.5", "Actualizar de la 0.2.5 a la 0.2.6", "Actualizar"},
    {"0.2.7", "Ya tienes la versión 0.2.7", "Instalar la 0.2.6"},
    {"1.0", "Ya tienes la versión 1.0", "Instalar la 0.2.6"},
    {"%s%n", "Actualizar de la %s%n a la 0.2.6", "Actualizar"},
};

}  // namespace vokari::installer::testkit
