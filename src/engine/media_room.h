#pragma once
// The call engine's side of the media room: joining with the credentials the signalling
// server hands out, publishing the user's tracks "voz", "sistema" and "pantalla", playing
// and showing the other participants' tracks, and recovering when the room is lost.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "src/engine/call_engine.h"

namespace vokari::media {
class NativeVideoSource;
}

namespace vokari::engine {

// Starts a join attempt when the call has media credentials and room keys and holds no room.
void start_media_join(CallEngine& engine);

// The retry path: starts a join when no room is held and no join is under way.
void retry_media_join(CallEngine& engine);

// Acts on the media-room kinds of event (connected, failed, room event, publish done and
// failed); false for every other kind.
bool handle_media_room_event(CallEngine& engine, const CallEvent& event);

// Reconciles the remote tracks with playback, screen video and the people's rows.
void sync_remote_tracks(CallEngine& engine);

// Chooses whose screen is received (at most one at a time).
void select_remote_screen(CallEngine& engine, const PersonKey& key);
// Selects the first sharer when nobody is selected.
void auto_select_remote_screen(CallEngine& engine);

// Whether the connected media room holds a participant with that key.
bool media_room_holds(const CallEngine& engine, const PersonKey& key);

// Whether a media room is held and some person of the call is not in it.
bool media_room_lacks_someone(const CallEngine& engine);
// Lets the reliable data the room's last full restart carried over go.
void release_carried_room_data(CallEngine& engine);

// Forgets the named publication ("voz", "sistema", "pantalla") and unpublishes it; a
// publish of that name still under way is withdrawn as soon as it is done.
void unpublish_source(CallEngine& engine, std::string_view name);

// Whether a publication of that name is held or under way.
bool is_published(const CallEngine& engine, std::string_view name);

// The two sources "pantalla" is made from: raw pictures, and access units of the
// hardware encoder. The sharing control hands them in when it makes them.
void set_screen_sources(CallEngine& engine, const media::NativeVideoSource& raw,
                        const media::NativeVideoSource& encoded);

// Creates and publishes a new "pantalla" track from the current screen source.
void republish_screen(CallEngine& engine);

// Mutes or unmutes the voice track "voz" when there is one.
void set_voice_track_muted(CallEngine& engine, bool muted);

// Leaves the media room of the current call.
void reset_room_state(CallEngine& engine);

// The engine ends: leaves the media room and waits, at most `limit` on the engine's clock,
// until it is closed, together with every room that a join still under way brings (found
// among the `events` not handled yet), so that the server and the others stop listing this
// user at once rather than after the server's own time-out. If aborted, the closes go on
// as tasks of the runtime.
boost::asio::awaitable<void> leave_media_room(CallEngine& engine, rt::QueueReceiver<CallEvent>& events,
                                              rt::Duration limit);

}  // namespace vokari::engine
