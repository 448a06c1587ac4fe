#pragma once
// The client's start: reads the command line, then either uninstalls or prepares the
// process (the TLS provider, the update leftover, the URL scheme and the uninstall
// entry's version, the pending invitation, the identity) and hands over to the window.

#include <functional>
#include <optional>
#include <string>

#include "src/engine/signal_address.h"
#include "src/main/uninstall.h"
#include "src/proto/keys.h"

namespace vokari::shell {

// What the window's application start receives, moved in whole.
struct StartupBundle {
  std::string server_address;
  // The link argument's own text, when it parses as an invitation link.
  std::optional<std::string> pending_invitation;
  proto::Identity identity;
};

// Runs the main window until it closes; its result is the process's exit status.
using WindowStart = std::function<int(StartupBundle)>;

struct ClientStartOptions {
  std::string server_address = engine::signalling_address();
  // The second host of invitation links (the first is the signalling server's).
  std::string second_link_host;
  // Asks whether to uninstall; none answers "No".
  UninstallQuestion ask_uninstall;
};

// The process entry's work: the exit status. Call it first thing in main, before any
// thread starts: it hides the arguments from the process list (see take_arguments).
int client_start(int argc, char** argv, const WindowStart& run_window, const ClientStartOptions& options = {});

}  // namespace vokari::shell
