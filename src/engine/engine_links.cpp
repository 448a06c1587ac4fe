/*
 * Carries the features' calls to the engine's free functions, adding the engine as their first
 * argument. It keeps no state but the engine reference, so what a call changes lives in the
 * engine. Where a method and a free function share a name, the call is written `engine::`, since
 * the bare name would find the method instead.
 */
#include "src/engine/engine_links.h"

#include "src/engine/microphone.h"
#include "src/engine/people.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_session.h"

namespace vokari::engine {

void EngineLinks::send(const std::optional<PersonKey>& to, proto::RoomControl message, std::uint64_t chat_line) {
  send_peer_message(engine_, to, std::move(message), chat_line);
}

void EngineLinks::tell(const EngineNotice& notice) { engine::tell(engine_, notice); }

// `open` is negated for the track, which takes muted; `apply_microphone` leaves the track's mute
// alone.
void EngineLinks::set_open(bool open) {
  apply_mic_state(engine_, open);
  set_voice_track_muted(engine_, !open);
}

void EngineLinks::connect_signalling() { engine::connect_signalling(engine_); }

void EngineLinks::send_to_server(signal::ClientMessage message) { send_client_message(engine_, std::move(message)); }

void EngineLinks::release_signalling() { engine::release_signalling(engine_); }

void EngineLinks::retry_signalling(rt::Duration delay) { start_signal_retry(engine_, delay); }

bool EngineLinks::signalling_connected() { return engine_.signalling.sender.has_value(); }

// The join is given only the engine, so the credentials are stored there first.
void EngineLinks::join_media_room(MediaCredentials credentials) {
  engine_.signalling.media_credentials = std::move(credentials);
  start_media_join(engine_);
}

void EngineLinks::retry_media_join() { engine::retry_media_join(engine_); }

bool EngineLinks::media_room_holds(const PersonKey& key) { return engine::media_room_holds(engine_, key); }

void EngineLinks::leave_media_room() { reset_room_state(engine_); }

void EngineLinks::add_person(const PersonKey& key) { ensure_person(engine_, key); }

void EngineLinks::remove_person(const PersonKey& key) { engine::remove_person(engine_, key); }

void EngineLinks::apply_microphone(bool open) { apply_mic_state(engine_, open); }

// `peers` is this very object, so it must outlive the use of the links; `shared_monitor` and
// `shared` must be set.
RemoteControlLinks EngineLinks::remote_control() {
  return {.injector = engine_.input_injector,
          .share_area = *engine_.shared_monitor,
          .shared = *engine_.shared,
          .peers = *this};
}

}  // namespace vokari::engine
