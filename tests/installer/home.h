#pragma once
// A temporary home for the installer's tests: HOME, the XDG folders and the registry store
// of its own, with the places an installation writes to.

#include <filesystem>
#include <optional>
#include <string>

#include "installer/install.h"
#include "platform/store/registry.h"
#include "tests/main/env_fixture.h"

namespace vokari::installer::testkit {

namespace fs = std::filesystem;

struct TempHome {
  vokari::testkit::TempFolder tmp;
  vokari::testkit::ScopedEnv env;
  fs::path home = tmp.path() / "casa";
  fs::path local = home / ".local" / "share";
  fs::path program = local / "Programs" / "Vokari";
  fs::path exe = program / "Vokari.exe";
  fs::path data = local / "Vokari";
  fs::path config = home / ".config";
  fs::path menu = local / "applications";
  fs::path desktop = home / "Escritorio";
  fs::path icon = local / "icons" / "hicolor" / "scalable" / "apps" / "vokari.svg";
  platform::RegistryStore store{config / "vokari-registro"};

  TempHome() {
    fs::create_directories(home);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DATA_HOME", local.string());
    env.set("XDG_DESKTOP_DIR", desktop.string());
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

}  // namespace vokari::installer::testkit
