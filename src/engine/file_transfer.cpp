#include "src/engine/file_transfer.h"

namespace vokari::engine {

void receive_file_chunk(CallEngine&, const PersonKey&, std::span<const std::uint8_t>) {}
void handle_file_control(CallEngine&, const PersonKey&, const proto::RoomControl&) {}
bool handle_file_command(CallEngine&, const CallCommand&) { return false; }
bool handle_file_event(CallEngine&, const CallEvent&) { return false; }

}  // namespace vokari::engine
