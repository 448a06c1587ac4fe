// The installer's window, a program the installer carries and becomes when it is started
// without --silencioso; it takes the client executable from the installer (window_program.h).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "installer/install.h"
#include "installer/window.h"
#include "installer/window_program.h"

int main(int argc, char** argv) {
  using namespace vokari::installer;
  const std::vector<std::string> args(argv, argv + argc);
  const auto payload = handed_payload(args);
  if (!payload) {
    std::fprintf(stderr, "Vokari: el instalador no entregó el programa que instala.\n");
    return 1;
  }
  std::optional<vokari::platform::RegistryStore> store;
  InstallPlaces places = user_places(store);
  return run_installer_window(*payload, std::move(places));
}
