/*
 * Turns a RoomError into one line of text by visiting the alternative its variant holds.
 */
#include "room/error.h"

namespace vokari::room {

std::string to_string(const RoomError& error) {
  struct Text {
    std::string operator()(const RoomError::Engine& e) const { return "engine: " + e.error.to_string(); }
    std::string operator()(const RoomError::Internal& e) const { return "room failure: " + e.text; }
    std::string operator()(const RoomError::Rtc& e) const { return "rtc: " + media::to_string(e.error); }
    std::string operator()(const RoomError::TrackAlreadyPublished&) const {
      return "this track or a track of the same source is already published";
    }
    std::string operator()(const RoomError::AlreadyClosed&) const { return "already closed"; }
    // Reason 3 with message "denied" reads "request error: 3 - denied".
    std::string operator()(const RoomError::Request& e) const {
      return "request error: " + std::to_string(e.reason) + " - " + e.message;
    }
  };
  // A new alternative in RoomError::value does not compile here until Text has an overload for it.
  return std::visit(Text{}, error.value);
}

}  // namespace vokari::room
