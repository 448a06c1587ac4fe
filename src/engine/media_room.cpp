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
std::optional<PersonKey> key_from_identity(std::string_view identity) {
  if (identity.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  PersonKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = nibble(identity[2 * i]);
    const int lo = nibble(identity[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

}  // namespace vokari::engine
