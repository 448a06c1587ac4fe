// The client program: start-up (command line, registration, identity), then the main window
// until it closes.

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "src/main/client_start.h"
#include "src/main/layout.h"
#include "src/ui/app.h"
#include "src/ui/uninstall_question.h"

int main(int argc, char** argv) {
  using namespace vokari;
  // First thing: client_start hides the arguments from the process list before any thread runs.
  const int code = shell::client_start(
      argc, argv,
      [](shell::StartupBundle bundle) {
        const std::filesystem::path data = shell::data_dir();
        return ui::run_client_window({.identity = std::move(bundle.identity),
                                      .server_address = std::move(bundle.server_address),
                                      .pending_invite = std::move(bundle.pending_invitation),
                                      .data_folder = data},
                                     ui::client_engine_setup(data));
      },
      {.server_address = engine::signalling_address(), .second_link_host = {}, .ask_uninstall = ui::ask_uninstall_question});
  // The engine, tray and update threads are never joined; the process ends with the window.
  std::fflush(nullptr);
  std::_Exit(code);
}
