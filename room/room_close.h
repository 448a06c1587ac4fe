#pragma once
// Closing a room for good: its tasks end, the engine leaves, listeners hear Disconnected.

#include <boost/asio/awaitable.hpp>

#include <expected>

#include "room/error.h"
#include "room/room_handle.h"

namespace vokari::room {

// Closes the room with the reason ClientInitiated and returns when the close is complete;
// "already closed" when the room is closed or closing.
// Aborted: the room stays marked closing with the steps done so far; a later call answers
// "already closed", so the caller must not count on the close having completed.
boost::asio::awaitable<std::expected<void, RoomError>> room_close(Room room);

}  // namespace vokari::room
