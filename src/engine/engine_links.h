#pragma once
// The links of the features on the engine itself: peer messages go out through the
// engine's control queue, notices through its router, the microphone through its threads
// and the media room's voice track, and admission's ground through the signalling link,
// the media-room session and the people. Made where a call on the engine reaches a feature; it
// holds the engine only for that call.

#include <cstdint>
#include <optional>

#include "src/engine/call_engine.h"
#include "src/engine/feature_links.h"
#include "src/engine/remote_control.h"

namespace vokari::engine {

class EngineLinks final : public PeerSender, public NoticeTeller, public MicrophoneSwitch, public CallGround {
 public:
  explicit EngineLinks(CallEngine& engine) : engine_(engine) {}

  void send(const std::optional<PersonKey>& to, proto::RoomControl message, std::uint64_t chat_line) override;
  void tell(const EngineNotice& notice) override;
  void set_open(bool open) override;

  void connect_signalling() override;
  void send_to_server(signal::ClientMessage message) override;
  void release_signalling() override;
  void retry_signalling(rt::Duration delay) override;
  bool signalling_connected() override;
  void join_media_room(MediaCredentials credentials) override;
  void retry_media_join() override;
  bool media_room_holds(const PersonKey& key) override;
  void leave_media_room() override;
  void add_person(const PersonKey& key) override;
  void remove_person(const PersonKey& key) override;
  void apply_microphone(bool open) override;

  // Remote control's links on this engine.
  RemoteControlLinks remote_control();

 private:
  CallEngine& engine_;
};

}  // namespace vokari::engine
