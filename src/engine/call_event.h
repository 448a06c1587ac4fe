#pragma once
// The call engine's event type. Every task of the engine reports to it only by posting
// `CallEvent` values on its unbounded queue; a post never waits, and after the engine has
// gone it is discarded.

#include <variant>

#include "src/proto/signal_messages.h"

namespace vokari::engine {

// The engine speaks the signalling server's messages.
using namespace ::vokari::signal;

// One decoded message from the signalling server.
struct Server {
  ServerMessage message;
};

// The signalling connection failed or ended.
struct SignalClosed {};

using CallEvent = std::variant<Server, SignalClosed>;

}  // namespace vokari::engine
