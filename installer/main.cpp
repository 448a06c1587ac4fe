// The installer: carries the client executable and installs it for the current user, with
// its window or, with --silencioso, without any window (no display is touched then).

#include <cstring>
#include <optional>
#include <span>

#include "installer/install.h"
#include "installer/window.h"

// The client executable, linked in at build time (payload.S).
extern "C" {
extern const unsigned char vokari_payload[];
extern const unsigned char vokari_payload_end[];
}

int main(int argc, char** argv) {
  using namespace vokari::installer;
  const std::span<const unsigned char> payload(vokari_payload, vokari_payload_end);
  std::optional<vokari::platform::RegistryStore> store;
  InstallPlaces places = user_places(store);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silencioso") == 0) return silent_install(payload, places);
  }
  return run_installer_window(payload, std::move(places));
}
