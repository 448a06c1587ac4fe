// The client's window start with a test server: the same window, application start and
// engine as the program, reaching the signalling server at argv[1] and trusting the test
// authority in the PEM file argv[2] besides the public roots; argv[3], when given, is the
// pending invitation.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/main/identity_file.h"
#include "src/main/layout.h"
#include "src/ui/app.h"
#include "utils/fault.h"

int main(int argc, char** argv) {
  using namespace vokari;
  if (argc < 3) return 2;
  std::ifstream in(argv[2]);
  const std::string ca((std::istreambuf_iterator<char>(in)), {});
  const std::filesystem::path data = shell::data_dir();
  auto identity = shell::load_or_create_identity(data);
  if (!identity) fault_stop(shell::identity_fatal_text(identity.error()));
  ui::EngineSetup setup = ui::client_engine_setup(data);
  setup.extra_ca_pem = {ca};
  std::optional<std::string> invite;
  if (argc > 3) invite = argv[3];
  const int code = ui::run_client_window(
      {.identity = *identity, .server_address = argv[1], .pending_invite = invite, .data_folder = data},
      std::move(setup));
  std::fflush(nullptr);
  std::_Exit(code);
}
