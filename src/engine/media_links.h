#pragma once
// What the engine's own tasks hand to the media room, and how they reach it. The media-room
// session fills both when a room connects; room control and file transfer only put into
// them, so each can be driven by a test without a room.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vokari::engine {

// One data packet for the media room: the payload, its topic, whether it travels on the
// reliable channel, and the identities it is addressed to (none: everyone). A sealed
// control message also carries when it was sealed (Unix seconds) and, when it is one of
// the user's own chat lines, that line's serial, so that the line can be marked when the
// room refuses it.
struct DataPacketRequest {
  std::vector<std::uint8_t> payload;
  std::string topic;
  bool reliable = true;
  std::vector<std::string> destinations;
  std::uint64_t sealed_at = 0;
  std::uint64_t chat_line = 0;
};

// The media room's local participant as a sender of data packets. An error is the room's
// own text.
class MediaDataPublisher {
 public:
  virtual ~MediaDataPublisher() = default;
  virtual boost::asio::awaitable<std::expected<void, std::string>> publish_data(DataPacketRequest request) = 0;
  // Whether the room is gone for good (closed or lost), so that what it was given to send
  // must find another room.
  virtual bool gone() const { return false; }
};

}  // namespace vokari::engine
