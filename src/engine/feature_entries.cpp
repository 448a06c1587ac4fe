#include "src/engine/feature_entries.h"

#include "src/engine/peer_messages.h"

namespace vokari::engine {

RoomControlLinks room_control_links(CallEngine& engine, EngineLinks& links) {
  return {.clock = engine.clock,
          .started_at = engine.started_at,
          .shared = *engine.shared,
          .sharing = *engine.sharing,
          .own_key = engine.own_key,
          .display_name = engine.display_name,
          .host = engine.host,
          .room = engine.room,
          .people = engine.people,
          .peers = links,
          .notices = links,
          .microphone = links,
          .remote_control = engine.remote_control,
          .remote_links = links.remote_control()};
}

void handle_peer_message(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message) {
  EngineLinks links(engine);
  handle_peer_message(engine.room_control, room_control_links(engine, links), sender, message);
}

bool handle_room_control_command(CallEngine& engine, const CallCommand& command) {
  EngineLinks links(engine);
  return handle_room_control_command(engine.room_control, room_control_links(engine, links), command);
}

bool handle_room_control_event(CallEngine& engine, const CallEvent& event) {
  if (handle_control_queue_event(engine, event)) return true;
  EngineLinks links(engine);
  return handle_room_control_event(engine.room_control, room_control_links(engine, links), event);
}

}  // namespace vokari::engine
