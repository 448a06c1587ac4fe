/*
 * Joins the engine to features that work on a record and a set of links instead of the whole
 * engine. An entry typically makes an `EngineLinks` on its stack, gathers the feature's links from
 * the engine's members and calls the feature's overload of the same name, told apart by its
 * arguments. The links are made anew for each call and the local one dies when the entry returns,
 * so a feature must not keep them for later work.
 */
#include "src/engine/feature_entries.h"

#include "src/engine/peer_messages.h"

namespace vokari::engine {

// The one `links` object fills both roles, `ground` and `notices`. The shared record is
// dereferenced here, so it must exist before any admission entry is called.
AdmissionLinks admission_links(CallEngine& engine, EngineLinks& links) {
  return {.clock = engine.clock,
          .shared = *engine.shared,
          .identity = engine.identity,
          .own_key = engine.own_key,
          .server_address = engine.server_address,
          .second_link_host = engine.second_link_host,
          .room_keys = engine.signalling.room_keys,
          .seal_counter = engine.seal_counter,
          .people = engine.people,
          .ground = links,
          .notices = links,
          .remote_control = engine.remote_control};
}

// The feature's answer goes back unchanged, as in the other entries that return a bool.
bool handle_admission_command(CallEngine& engine, const CallCommand& command) {
  EngineLinks links(engine);
  return handle_admission_command(engine.admission, admission_links(engine, links), command);
}

bool handle_signalling_event(CallEngine& engine, const CallEvent& event) {
  EngineLinks links(engine);
  return handle_signalling_event(engine.admission, admission_links(engine, links), event);
}

void apply_roster(CallEngine& engine, const std::vector<proto::RosterEntry>& entries) {
  EngineLinks links(engine);
  apply_roster(engine.admission, admission_links(engine, links), entries);
}

void forget_departed_person(CallEngine& engine, const PersonKey& key) {
  EngineLinks links(engine);
  forget_departed_person(engine.admission, admission_links(engine, links), key);
}

void hang_up(CallEngine& engine) {
  EngineLinks links(engine);
  hang_up(engine.admission, admission_links(engine, links));
}

// Takes no `EngineLinks`, as every link comes straight from the engine's members. The shared
// record, the mixer and the hardware flag are dereferenced, so all three must be set.
StatisticsLinks statistics_links(CallEngine& engine) {
  return {.clock = engine.clock,
          .started_at = engine.started_at,
          .shared = *engine.shared,
          .people = engine.people,
          .mixer = *engine.mixer,
          .data_folder = engine.data_folder,
          .hardware_in_use = *engine.hardware_in_use};
}

// Not a coroutine itself: it returns the awaitable before the pass has run. A local `EngineLinks`
// like that of the other entries would be gone by the time the pass resumed, so none may be added
// here.
boost::asio::awaitable<void> statistics_pass(CallEngine& engine) {
  return statistics_pass(engine.statistics, statistics_links(engine));
}

// Room control also works with what other features keep: the name, host and room come from
// admission's record and `chat_seen` from that of file transfer. `links` serves as peers, notices
// and microphone at once, and supplies the remote control's links too.
RoomControlLinks room_control_links(CallEngine& engine, EngineLinks& links) {
  return {.clock = engine.clock,
          .started_at = engine.started_at,
          .shared = *engine.shared,
          .sharing = *engine.sharing,
          .own_key = engine.own_key,
          .display_name = engine.admission.display_name,
          .host = engine.admission.host,
          .room = engine.admission.room,
          .people = engine.people,
          .peers = links,
          .notices = links,
          .microphone = links,
          .remote_control = engine.remote_control,
          .remote_links = links.remote_control(),
          .chat_seen = engine.files.chat_seen};
}

void handle_peer_message(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message) {
  EngineLinks links(engine);
  handle_peer_message(engine.room_control, room_control_links(engine, links), sender, message);
}

bool handle_room_control_command(CallEngine& engine, const CallCommand& command) {
  EngineLinks links(engine);
  return handle_room_control_command(engine.room_control, room_control_links(engine, links), command);
}

// An event the control queue takes ends here with true, so room control doesn't see it and no
// links are built for it.
bool handle_room_control_event(CallEngine& engine, const CallEvent& event) {
  if (handle_control_queue_event(engine, event)) return true;
  EngineLinks links(engine);
  return handle_room_control_event(engine.room_control, room_control_links(engine, links), event);
}

// The publisher and the executor are picked up at each call from the data path and the signalling
// state, so a transfer step works with what the engine holds at that moment.
FileTransferLinks file_transfer_links(CallEngine& engine, EngineLinks& links) {
  return {.clock = engine.clock,
          .shared = *engine.shared,
          .people = engine.people,
          .peers = links,
          .room_data = engine.data_path.publisher,
          .executor = engine.signalling.executor,
          .events = engine.event_sender};
}

// The payload is passed on as a view without a copy here, so its bytes must stay valid until the
// call returns.
void receive_file_chunk(CallEngine& engine, const PersonKey& sender, std::span<const std::uint8_t> payload) {
  EngineLinks links(engine);
  receive_file_chunk(engine.files, file_transfer_links(engine, links), sender, payload);
}

void handle_file_control(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message) {
  EngineLinks links(engine);
  handle_file_control(engine.files, file_transfer_links(engine, links), sender, message);
}

bool handle_file_command(CallEngine& engine, const CallCommand& command) {
  EngineLinks links(engine);
  return handle_file_command(engine.files, file_transfer_links(engine, links), command);
}

bool handle_file_event(CallEngine& engine, const CallEvent& event) {
  EngineLinks links(engine);
  return handle_file_event(engine.files, file_transfer_links(engine, links), event);
}

void receiver_left(CallEngine& engine, const PersonKey& person) {
  EngineLinks links(engine);
  receiver_left(engine.files, file_transfer_links(engine, links), person);
}

// Ending the transfers needs the file record alone, so no links are made, and the argument's type
// picks the feature's overload.
void end_file_transfers(CallEngine& engine) { end_file_transfers(engine.files); }

}  // namespace vokari::engine
