// The client program: start-up, then the main window until it closes.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "src/engine/signal_address.h"
#include "src/main/identity_file.h"
#include "src/main/layout.h"
#include "src/proto/keys.h"
#include "src/ui/app.h"
#include "utils/fault.h"

int main(int argc, char** argv) {
  using namespace vokari;
  const std::filesystem::path data = shell::data_dir();
  auto identity = shell::load_or_create_identity(data);
  if (!identity) fault_stop(shell::identity_fatal_text(identity.error()));
  // A first argument that reads as an invitation link waits in the link field; nothing
  // joins by itself.
  std::optional<std::string> invite;
  if (argc > 1) {
    auto link = proto::parse_invite_link(argv[1], {.signalling_host = std::string(engine::kDefaultSignallingHost), .second_host = {}});
    if (link) {
      proto::zeroize_key(link->secret);
      invite = argv[1];
    }
  }
  const int code = ui::run_client_window(
      {.identity = *identity, .server_address = engine::signalling_address(), .pending_invite = invite,
       .data_folder = data},
      ui::client_engine_setup(data));
  // The engine, tray and update threads are never joined; the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(code);
}
