#pragma once
// Why a media-room join failed, as the engine decides on it: the kind of failure chooses
// whether joining again helps (and how soon) and the Spanish text the user is shown; the
// room's own error text stays in the log.

#include <cstdint>
#include <string>
#include <string_view>

namespace vokari::engine {

enum class MediaJoinFailure : std::uint8_t {
  Unreachable,   // no connection to the media server, or it was lost on the way
  TokenRefused,  // the server refused the access token
  RoomRefused,   // the server refused the room or sent this user away for good
  ServerFault,   // the server failed or answered what it should not
  Internal,      // this program's own media layer failed
};

struct MediaJoinError {
  MediaJoinFailure kind = MediaJoinFailure::Unreachable;
  // The room's error text for the log, scrubbed of the access token; never shown.
  std::string detail;
};

// What the engine does after a failed join of one kind. Every failure arms a retry timer
// (2 s per failure in a row, at most 20 s) that joins again while the call goes on.
struct MediaJoinRetry {
  // Joined again at once, quietly, while the failures in a row are at most this many; the
  // failure after them tells the user. 0: the first failure is told and no join follows
  // at once.
  std::uint32_t quiet_failures = 0;
};

// The table by kind: a lost connection or a failing server is joined again at once five
// times; a refused token or room, or a fault of this program, fails the same way at once
// again, so the user is told on the first failure and only the timers (or new credentials
// from the signalling server) join again.
MediaJoinRetry media_join_retry(MediaJoinFailure kind);

// The prefix of every failed-join notice.
inline constexpr std::string_view kMediaJoinFailedPrefix = "No se pudo entrar a la sala de medios: ";

// The notice for a failed join: the prefix and the kind's Spanish reason.
std::string media_join_notice(MediaJoinFailure kind);

// The kind's name for the log ("sin conexión", ...).
std::string_view media_join_failure_name(MediaJoinFailure kind);

}  // namespace vokari::engine
