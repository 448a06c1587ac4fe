#include "src/engine/engine_links.h"

#include "src/engine/microphone.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_session.h"

namespace vokari::engine {

void EngineLinks::send(const std::optional<PersonKey>& to, proto::RoomControl message, std::uint64_t chat_line) {
  send_peer_message(engine_, to, std::move(message), chat_line);
}

void EngineLinks::tell(const EngineNotice& notice) { engine::tell(engine_, notice); }

void EngineLinks::set_open(bool open) {
  apply_mic_state(engine_, open);
  set_voice_track_muted(engine_, !open);
}

RemoteControlLinks EngineLinks::remote_control() {
  return {.injector = engine_.input_injector,
          .share_area = *engine_.shared_monitor,
          .shared = *engine_.shared,
          .peers = *this};
}

}  // namespace vokari::engine
