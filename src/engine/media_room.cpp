#include "src/engine/media_room.h"

namespace vokari::engine {

// Without a media-room session the engine joins nothing and publishes nothing.
void start_media_join(CallEngine&) {}
bool handle_media_room_event(CallEngine&, const CallEvent&) { return false; }
void unpublish_source(CallEngine&, std::string_view) {}
bool is_published(const CallEngine&, std::string_view) { return false; }
void republish_screen(CallEngine&) {}
void set_voice_track_muted(CallEngine&, bool) {}
void reset_room_state(CallEngine&) {}
std::optional<PersonKey> key_from_identity(std::string_view) { return std::nullopt; }

}  // namespace vokari::engine
