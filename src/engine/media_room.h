#pragma once
// The call engine's side of the media room: what a connected room, a failed join and the
// room's events mean for the call (publishing the user's tracks on connect, recovering
// when the room is lost, routing its data to the features), playing and showing the other
// participants' tracks, and leaving when the engine ends. Joining, publishing and the
// session record itself are below every feature (room_session.h).

#include <boost/asio/awaitable.hpp>

#include "src/engine/call_engine.h"
#include "src/engine/room_session.h"

namespace vokari::engine {

// Acts on the media-room kinds of event (connected, failed, room event, publish done and
// failed); false for every other kind.
bool handle_media_room_event(CallEngine& engine, const CallEvent& event);

// A join failed: unless it is of an older attempt, it is counted, a retry timer is armed
// for 2 s per failure in a row (at most 20 s), and as the failure's kind decides
// (`media_join_retry`) it is joined again at once, quietly, or the user is told and only
// the timers join again.
void media_join_failed(MediaRoomRecord& record, const MediaJoinLinks& links, const MediaRoomFailed& failed);

// A room is connected: the failed-join notice goes, unless another notice has replaced it.
void clear_media_join_notice(MediaRoomRecord& record, SharedCall& shared);

// Reconciles the remote tracks with playback, screen video and the people's rows.
void sync_remote_tracks(CallEngine& engine);

// Lets go of a handled event of the room on the library's thread: the room may have let go
// of the tracks it carries, and the last copy of a track is let go of there.
void release_room_event(CallEngine& engine, CallEvent& event);

// The engine ends: leaves the media room and waits, at most `limit` on the engine's clock,
// until it is closed, together with every room that a join still under way brings (found
// among the `events` not handled yet), so that the server and the others stop listing this
// user at once rather than after the server's own time-out. If aborted, the closes go on
// as tasks of the runtime.
boost::asio::awaitable<void> leave_media_room(CallEngine& engine, rt::QueueReceiver<CallEvent>& events,
                                              rt::Duration limit);

}  // namespace vokari::engine
