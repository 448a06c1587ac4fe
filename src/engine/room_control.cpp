#include "src/engine/room_control.h"

namespace vokari::engine {

void send_peer_message(CallEngine&, const std::optional<PersonKey>&, proto::RoomControl) {}
void handle_peer_message(CallEngine&, const PersonKey&, const proto::RoomControl&) {}
void stop_remote_input(CallEngine&, const std::vector<proto::RemoteInput>&) {}
bool handle_room_control_command(CallEngine&, const CallCommand&) { return false; }
bool handle_room_control_event(CallEngine&, const CallEvent&) { return false; }

void show_notice(CallEngine& engine, std::string text) { engine.shared->lock()->notice = std::move(text); }

}  // namespace vokari::engine
