#pragma once
// The narrow links a feature of the engine reaches beyond its own record: sending sealed
// messages to the others of the call, telling the other features, switching the
// microphone, and the engine below admission. The engine implements them on itself (engine_links.h); a feature's tests
// put fakes in their place.

#include <cstdint>
#include <optional>

#include "src/engine/engine_notice.h"
#include "src/engine/signalling_link.h"
#include "src/proto/payload.h"
#include "src/proto/signal_messages.h"
#include "utils/async/clock.h"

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

// What admission drives below it: the signalling connection (signalling_link.h), the media
// room (room_session.h), the people of the call (people.h) and the microphone thread
// (microphone.h).
class CallGround {
 public:
  // Opens a new signalling connection for the room (the old one goes).
  virtual void connect_signalling() = 0;
  // Queues a message on the current connection; dropped when there is none.
  virtual void send_to_server(signal::ClientMessage message) = 0;
  // Lets the current connection go.
  virtual void release_signalling() = 0;
  // Connects again after `delay`.
  virtual void retry_signalling(rt::Duration delay) = 0;
  virtual bool signalling_connected() = 0;

  // Joins the media room the server gave.
  virtual void join_media_room(MediaCredentials credentials) = 0;
  // Joins again when no room is held and no join is under way.
  virtual void retry_media_join() = 0;
  virtual bool media_room_holds(const PersonKey& key) = 0;
  // Leaves the media room of the call.
  virtual void leave_media_room() = 0;

  // Makes the record of a person not yet known, or forgets one.
  virtual void add_person(const PersonKey& key) = 0;
  virtual void remove_person(const PersonKey& key) = 0;

  // Starts or stops the microphone thread for the call as it now is.
  virtual void apply_microphone(bool open) = 0;

 protected:
  ~CallGround() = default;
};

}  // namespace vokari::engine
