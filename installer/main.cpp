// The installer: carries the client executable and installs it for the current user, with
// its window or, with --silencioso, without any window (no display is touched then, and
// none of the window's libraries is loaded: the window is a program of its own inside this
// one).

#include <cstring>
#include <optional>
#include <span>

#include "installer/install.h"
#include "installer/window_program.h"

// The client executable and the window's program, linked in at build time (payload.S).
extern "C" {
extern const unsigned char vokari_payload[];
extern const unsigned char vokari_payload_end[];
extern const unsigned char vokari_window_program[];
extern const unsigned char vokari_window_program_end[];
}

int main(int argc, char** argv) {
  using namespace vokari::installer;
  const std::span<const unsigned char> payload(vokari_payload, vokari_payload_end);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--silencioso") == 0) {
      std::optional<vokari::platform::RegistryStore> store;
      return silent_install(payload, user_places(store));
    }
  }
  return become_window_program(payload, {vokari_window_program, vokari_window_program_end},
                               argc > 0 ? argv[0] : "vokari-instalador");
}
