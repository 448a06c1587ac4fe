#include "src/ui/client_app.h"

#include <utility>

#include "src/engine/call_state.h"

namespace vokari::ui {

std::string key_hex(const engine::PersonKey& key) { return engine::identity_of(key); }

void send_command(ClientApp& app, engine::CallCommand command) {
  // A send to an engine that has gone is dropped by the queue itself.
  if (app.commands) (void)app.commands.send(std::move(command));
}

void send_commands(ClientApp& app, std::vector<engine::CallCommand>& commands) {
  for (engine::CallCommand& command : commands) send_command(app, std::move(command));
  commands.clear();
}

}  // namespace vokari::ui
