#pragma once
// The engine's way into the features that keep their own record: each entry hands the
// feature its record and its links on this engine (engine_links.h). This file stands above
// the features, as the main loop does.

#include "src/engine/admission.h"
#include "src/engine/call_engine.h"
#include "src/engine/call_statistics.h"
#include "src/engine/engine_links.h"
#include "src/engine/file_transfer.h"
#include "src/engine/room_control.h"

namespace vokari::engine {

// Admission's links on `engine`; `links` must outlive them.
AdmissionLinks admission_links(CallEngine& engine, EngineLinks& links);

// Admission on the engine's record (admission.h).
bool handle_admission_command(CallEngine& engine, const CallCommand& command);
bool handle_signalling_event(CallEngine& engine, const CallEvent& event);
void apply_roster(CallEngine& engine, const std::vector<proto::RosterEntry>& entries);
void forget_departed_person(CallEngine& engine, const PersonKey& key);
void hang_up(CallEngine& engine);

// The statistics pass's links on `engine`.
StatisticsLinks statistics_links(CallEngine& engine);

// One statistics pass on the engine's record (call_statistics.h).
boost::asio::awaitable<void> statistics_pass(CallEngine& engine);

// Room control's links on `engine`; `links` must outlive them.
RoomControlLinks room_control_links(CallEngine& engine, EngineLinks& links);

// Room control on the engine's record (room_control.h).
void handle_peer_message(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message);
bool handle_room_control_command(CallEngine& engine, const CallCommand& command);
// The control queue's events first (peer_messages.h), then room control's.
bool handle_room_control_event(CallEngine& engine, const CallEvent& event);

// File transfer's links on `engine`; `links` must outlive them.
FileTransferLinks file_transfer_links(CallEngine& engine, EngineLinks& links);

// File transfer on the engine's record (file_transfer.h).
void receive_file_chunk(CallEngine& engine, const PersonKey& sender, std::span<const std::uint8_t> payload);
void handle_file_control(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message);
bool handle_file_command(CallEngine& engine, const CallCommand& command);
bool handle_file_event(CallEngine& engine, const CallEvent& event);
void receiver_left(CallEngine& engine, const PersonKey& person);
void end_file_transfers(CallEngine& engine);

}  // namespace vokari::engine
