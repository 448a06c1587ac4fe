#pragma once
// Application data between participants: the chat message record, the argument of
// `publish_data` and the data packet it builds.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "room/error.h"
#include "room/participant/participant.h"
#include "room/types.h"
#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/rtc_events.h"

namespace vokari::room {

// The engine reads chat messages off the wire; the room hands the same record on.
using ChatMessage = ::vokari::rtc_engine::ChatMessage;
ChatMessage chat_message_from(const rarizur::ChatMessage& message);
rarizur::ChatMessage to_proto(const ChatMessage& message);
// ChatMessage { id: "..", message: "..", timestamp: .., edit_timestamp: .., deleted: .., generated: .. }
std::string debug_string(const ChatMessage& message);

struct UserDataPacket {
  std::vector<std::uint8_t> payload;
  std::vector<std::string> destination_identities;  // empty: everybody
  std::optional<std::string> topic;
  bool reliable = false;
};

// The packet `publish_data` hands to the data path: a user packet with the payload and
// topic (absent stays absent), the destinations on the packet, the kind's code, no sender
// and sequence 0.
rarizur::DataPacket build_data_packet(const UserDataPacket& data);

// Sends one block of bytes from the local participant through the engine's data path. Returns
// when the path has accepted or refused it; a refusal is RoomError::Engine.
// Aborted: the packet may already be with the data path and still go out.
boost::asio::awaitable<std::expected<void, RoomError>> publish_data(LocalParticipant participant, UserDataPacket data);

// With `hold_carried_data`: the reliable data a full restart carried over goes now (it
// would otherwise go ahead of the next reliable packet).
void release_carried_data(const LocalParticipant& participant);

// The bytes of reliable data the current session was given and its channel has not yet
// handed to the connection (0 without a session).
std::uint64_t reliable_data_unsent(const LocalParticipant& participant);

}  // namespace vokari::room
