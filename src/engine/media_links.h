#pragma once
// What the engine's own tasks hand to the media room (the sender they reach it through is
// in data_publisher.h). Room control and file transfer only put these into a queue, so
// each can be driven by a test without a room.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace vokari::engine {

// One data packet for the media room: the payload, its topic, whether it travels on the
// reliable channel, and the identities it is addressed to (none: everyone). A sealed
// control message also carries when it was sealed (Unix seconds), the counter it was
// sealed with (receivers take a sender's counters only rising, so what is kept for someone
// goes to them in that order) and, when it is one of the user's own chat lines, that
// line's serial, so that the line can be marked when the room refuses it.
struct DataPacketRequest {
  std::vector<std::uint8_t> payload;
  std::string topic;
  bool reliable = true;
  std::vector<std::string> destinations;
  std::uint64_t sealed_at = 0;
  std::uint64_t chat_line = 0;
  std::uint64_t counter = 0;
};

}  // namespace vokari::engine
