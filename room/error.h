#pragma once
// The error of room operations.

#include <cstdint>
#include <string>
#include <variant>

#include "media/core/conventions.h"
#include "rtc_engine/engine_error.h"

namespace vokari::room {

using media::RtcError;

struct RoomError {
  struct Engine {
    rtc_engine::EngineError error;
  };
  struct Internal {
    std::string text;
  };
  struct Rtc {
    RtcError error;
  };
  struct TrackAlreadyPublished {};
  struct AlreadyClosed {};
  struct Request {
    std::int32_t reason = 0;
    std::string message;
  };
  std::variant<Engine, Internal, Rtc, TrackAlreadyPublished, AlreadyClosed, Request> value;

  static RoomError internal(std::string text) { return {Internal{std::move(text)}}; }
};

// "engine: ...", "room failure: ...", "rtc: ...", "this track or a track of the same source
// is already published", "already closed", "request error: <reason> - <message>".
std::string to_string(const RoomError& error);

}  // namespace vokari::room
