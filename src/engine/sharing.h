#pragma once
// The user's own screen or window share: starting it from the picker's choice, switching,
// stopping, the sharing quality and hardware-encoding settings, the picker's previews, and
// the capture's and encoder's failures.

#include <optional>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"

namespace vokari::engine {

// Starts, switches or (without a choice) stops the share.
void start_share(CallEngine& engine, const std::optional<ShareChoice>& choice);

// Stops every local capture thread and releases the window's capture exclusion.
void stop_local_media_threads(CallEngine& engine);

// The sharing commands; false for every other command.
bool handle_sharing_command(CallEngine& engine, const CallCommand& command);

// The sharing events (share and encoder failures); false for every other kind.
bool handle_sharing_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
