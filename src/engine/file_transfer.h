#pragma once
// File transfer between the people of a call: offers, answers, the chunks of topic "f" and
// the digest that ends each file.

#include <span>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/proto/payload.h"

namespace vokari::engine {

// One received chunk packet (topic "f") from a person in the roster.
void receive_file_chunk(CallEngine& engine, const PersonKey& sender, std::span<const std::uint8_t> payload);

// A received offer, answer or completion message.
void handle_file_control(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message);

// The file commands; false for every other command.
bool handle_file_command(CallEngine& engine, const CallCommand& command);

// The file events (progress and the end of a send); false for every other kind.
bool handle_file_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
