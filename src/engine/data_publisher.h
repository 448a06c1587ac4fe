#pragma once
// How the engine's data-send task and file transfer reach the media room: its local
// participant as a sender of data packets. The media-room session fills it when a room
// connects; tests put a fake in its place.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "room/error.h"
#include "src/engine/media_links.h"

namespace vokari::engine {

// The media room's local participant as a sender of data packets. An error is the room's
// own typed error.
class MediaDataPublisher {
 public:
  virtual ~MediaDataPublisher() = default;
  virtual boost::asio::awaitable<std::expected<void, room::RoomError>> publish_data(DataPacketRequest request) = 0;
  // Whether the room is gone for good (closed or lost), so that what it was given to send
  // must find another room.
  virtual bool gone() const { return false; }
  // The reliable bytes given to the room that have not yet left it, on every path (control
  // messages and file chunks alike).
  virtual std::uint64_t reliable_unsent() const { return 0; }
};

}  // namespace vokari::engine
