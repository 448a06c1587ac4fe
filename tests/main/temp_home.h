#pragma once
// A temporary home: HOME and the XDG folders of its own, with the places the client and
// its installer write to and the user's registry store inside it.

#include <filesystem>

#include "platform/store/registry.h"
#include "tests/main/env_fixture.h"

namespace vokari::testkit {

struct TempHome {
  TempFolder tmp;
  ScopedEnv env;
  std::filesystem::path home = tmp.path() / "casa";
  std::filesystem::path local = home / ".local" / "share";
  std::filesystem::path program = local / "Programs" / "Vokari";
  std::filesystem::path exe = program / "Vokari.exe";
  std::filesystem::path data = local / "Vokari";
  std::filesystem::path config = home / ".config";
  std::filesystem::path menu = local / "applications";
  std::filesystem::path desktop = home / "Escritorio";
  platform::RegistryStore store{config / "vokari-registro"};

  TempHome() {
    std::filesystem::create_directories(home);
    env.set("HOME", home.string());
    env.set("XDG_CONFIG_HOME", config.string());
    env.set("XDG_DATA_HOME", local.string());
    env.set("XDG_DESKTOP_DIR", desktop.string());
  }
};

}  // namespace vokari::testkit
