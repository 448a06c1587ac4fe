#pragma once
// The media room's own state inside the engine: the join attempt that events must name to
// count, the failed joins in a row, the session record (the room, its tracks,
// publications, receive threads and tasks, room_session.h) and what every join is set up
// with. Joining and a failed join take this record and their links (room_session.h,
// media_room.h) rather than the whole engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vokari::room {
struct RoomOptions;
}
namespace vokari::rtc_engine {
struct SessionEnvironment;
}

namespace vokari::engine {

struct MediaRoomSession;

// Changes the options and session environment of every join (tests: the trust anchors
// of their own media server and host-only candidates). Empty: the defaults.
using MediaJoinSetup = std::function<void(room::RoomOptions&, rtc_engine::SessionEnvironment&)>;

struct MediaRoomRecord {
  // The current join attempt: events, publishes and data tasks of an older one are stale.
  std::uint64_t attempt = 0;
  // Failed joins in a row; the first few are retried at once and quietly.
  std::uint32_t failures = 0;
  // The failed-join notice this record showed, cleared once a room connects.
  std::optional<std::string> failure_notice;
  // The room, its tracks, publications and receive threads; made on first use.
  std::shared_ptr<MediaRoomSession> session;
  // Set by the window's start options for every join of the engine.
  MediaJoinSetup join_setup;
};

}  // namespace vokari::engine
