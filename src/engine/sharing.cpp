#include "src/engine/sharing.h"

namespace vokari::engine {

void start_share(CallEngine&, const std::optional<ShareChoice>&) {}
void stop_local_media_threads(CallEngine&) {}
bool handle_sharing_command(CallEngine&, const CallCommand&) { return false; }
bool handle_sharing_event(CallEngine&, const CallEvent&) { return false; }

}  // namespace vokari::engine
