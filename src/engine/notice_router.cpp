// Where the notices of one feature reach the others: each notice goes, at once and in
// this order, to the features that act on it. This file stands above the features, as the
// main loop does; no feature includes another's header.
#include "src/engine/admission.h"
#include "src/engine/engine_notice.h"
#include "src/engine/file_transfer.h"
#include "src/engine/media_room.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "src/engine/feature_entries.h"
#include "src/engine/sharing.h"
#include "utils/overload.h"

namespace vokari::engine {

namespace {

bool is_file_message(const proto::RoomControl& message) {
  return std::holds_alternative<proto::FileOffer>(message) || std::holds_alternative<proto::FileAnswer>(message) ||
         std::holds_alternative<proto::FileDone>(message) || std::holds_alternative<proto::FileAck>(message);
}

}  // namespace

void tell(CallEngine& engine, const EngineNotice& notice) {
  std::visit(Overload{
                 [&](const notice::RosterApplied&) { sync_remote_tracks(engine); },
                 [&](const notice::LeavingCall&) {
                   // A share ends with the call, its flag and remote control included.
                   start_share(engine, std::nullopt);
                   stop_local_media_threads(engine);
                 },
                 [&](const notice::CallEnded&) {
                   end_file_transfers(engine);
                   forget_departed_senders(engine);
                 },
                 [&](const notice::PersonRemoved& n) {
                   receiver_left(engine, n.person);
                   forget_receiver(engine, n.person);
                 },
                 [&](const notice::LeftMediaRoom& n) {
                   receiver_left(engine, n.person);
                   forget_departed_person(engine, n.person);
                 },
                 [&](const notice::FileChunkArrived& n) { receive_file_chunk(engine, n.sender, n.payload); },
                 [&](const notice::PeerMessageArrived& n) {
                   if (is_file_message(n.message)) {
                     handle_file_control(engine, n.sender, n.message);
                   } else {
                     handle_peer_message(engine, n.sender, n.message);
                   }
                 },
                 [&](const notice::DepartedChatArrived& n) {
                   add_received_chat(*engine.shared, std::string(n.author), n.text);
                 },
                 [&](const notice::ShareStopAsked&) { (void)handle_sharing_command(engine, command::StopShare{}); },
             },
             notice);
}

}  // namespace vokari::engine
