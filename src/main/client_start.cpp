/*
 * Runs the start as one fixed sequence. The arguments are copied and blanked first, and the later
 * steps read the copy. An uninstall returns before the URL scheme or the identity is touched, so
 * nothing is registered on that path. Otherwise the invitation and identity go into one bundle,
 * and the window's result becomes the exit status.
 */
#include "src/main/client_start.h"

#include <cstdio>
#include <utility>

#include "platform/process/processes.h"
#include "src/main/command_line.h"
#include "src/main/identity_file.h"
#include "src/shell/layout.h"
#include "src/main/leftover.h"
#include "src/main/registration.h"
#include "utils/net/wss_address.h"
#include "utils/tls_roots.h"

namespace vokari::shell {

int client_start(int argc, char** argv, const WindowStart& run_window, const ClientStartOptions& options) {
  std::vector<std::string> args = take_arguments(argc, argv);
  platform::bound_memory_pools();
  const CommandLine line = read_command_line(args);
  auto store = platform::RegistryStore::user();
  // Null when there is no user store: registration then skips the store values and still handles
  // the desktop files.
  platform::RegistryStore* store_ptr = store ? &*store : nullptr;
  const DesktopPlaces places = DesktopPlaces::user();

  if (line.mode != StartMode::Start) {
    return uninstall(line.mode == StartMode::UninstallSilently, options.ask_uninstall,
                     UninstallPlaces{.program_folder = install_dir(), .desktop = places, .store = store_ptr});
  }

  tls::init_process();
  if (const auto exe = platform::running_executable()) {
    remove_update_leftover(*exe);
    register_url_scheme(store_ptr, places, *exe);
  }
  if (store) refresh_display_version(*store);

  std::optional<std::string> pending;
  if (line.link_argument) {
    proto::LinkHosts hosts{.signalling_host = {}, .second_host = options.second_link_host};
    if (auto address = net::parse_wss_address(options.server_address)) hosts.signalling_host = address->host_header;
    std::string& text = args[*line.link_argument];
    // Text that doesn't parse as an invitation is dropped without an error, and the start goes on
    // with none pending.
    if (proto::parse_invite_link(text, hosts)) pending = std::move(text);
  }

  auto identity = load_or_create_identity(data_dir());
  // No window opens without an identity: the cause goes to stderr and the status is 1.
  if (!identity) {
    const std::string fatal = identity_fatal_text(identity.error());
    std::fprintf(stderr, "%s\n", fatal.c_str());
    return 1;
  }
  return run_window(StartupBundle{.server_address = options.server_address,
                                  .pending_invitation = std::move(pending),
                                  .identity = std::move(*identity)});
}

}  // namespace vokari::shell
