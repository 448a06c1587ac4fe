#pragma once
// The narrow links a feature of the engine reaches beyond its own record: sending sealed
// messages to the others of the call, telling the other features, switching the
// microphone. The engine implements them on itself (engine_links.h); a feature's tests put
// fakes in their place.

#include <cstdint>
#include <optional>

#include "src/engine/engine_notice.h"
#include "src/proto/payload.h"

namespace vokari::engine {

// Sends messages to the others of the call (peer_messages.h on the engine).
class PeerSender {
 public:
  // Seals `message` for `to` (none: everyone) and sends it, or keeps it until a room can
  // take it; `chat_line` names the user's own chat line it carries (0: none).
  virtual void send(const std::optional<PersonKey>& to, proto::RoomControl message, std::uint64_t chat_line) = 0;

 protected:
  ~PeerSender() = default;
};

// Hands a notice to the features that act on it (engine_notice.h on the engine).
class NoticeTeller {
 public:
  virtual void tell(const EngineNotice& notice) = 0;

 protected:
  ~NoticeTeller() = default;
};

// Opens or closes the user's microphone: its capture thread and the voice track's mute.
class MicrophoneSwitch {
 public:
  virtual void set_open(bool open) = 0;

 protected:
  ~MicrophoneSwitch() = default;
};

}  // namespace vokari::engine
