#pragma once
// Room control messages: chat, remote-control requests, grants and input, the sharer's
// pointer, annotation strokes and the host's actions, sealed for the room and carried as
// reliable data packets with the topic "c".

//
// Its state is its record (control_records.h); its functions take that record and the
// links below, so a test can run them on fakes and a manual clock.

#include <atomic>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/control_records.h"
#include "src/engine/feature_links.h"
#include "src/engine/file_records.h"
#include "src/engine/remote_control.h"
#include "src/proto/payload.h"
#include "utils/async/clock.h"

namespace vokari::engine {

inline constexpr std::string_view kHostMutedText = "El anfitrión te silenció";
inline constexpr std::string_view kHostStoppedShareText = "El anfitrión dejó de mostrar lo que compartías";
inline constexpr std::string_view kControlCutText = "Control remoto cortado para todos";
inline constexpr std::chrono::seconds kControlCutShownFor{5};

// What room control reaches beyond its record. The call's facts are read where admission
// and the engine keep them, at the time of each call.
struct RoomControlLinks {
  rt::Clock& clock;
  // When the engine started: remote input's token buckets count from it.
  rt::MonoTime started_at;
  // The window's record: chat, rows, annotations, notices and announcements.
  SharedCall& shared;
  // Whether a share of the user's runs (set by the sharing control).
  const std::atomic<bool>& sharing;
  const PersonKey& own_key;
  const std::string& display_name;
  // Whether the user hosts the call, and the call's room with the key of who invited to it.
  const bool& host;
  const std::optional<RoomChoice>& room;
  // The people of the call, for the names of chat lines.
  const std::map<PersonKey, PersonRecord>& people;
  PeerSender& peers;
  NoticeTeller& notices;
  MicrophoneSwitch& microphone;
  // Remote control of the user's share, which grants, input and cuts go to.
  RemoteControlRecord& remote_control;
  RemoteControlLinks remote_links;
  // Where a line of chat that goes out or comes in is noted for the files being sent
  // (none: not noted).
  std::shared_ptr<ChatSeen> chat_seen = nullptr;
};

// Acts on one received message whose sender passed the media room's checks (file offers,
// answers and completions are the file transfer's, which it leaves alone).
void handle_peer_message(RoomControlRecord& record, const RoomControlLinks& links, const PersonKey& sender,
                         const proto::RoomControl& message);

// Adds a chat line received from `author` to the chat: cleaned, announced, and the
// oldest received line goes once 500 are kept.
void add_received_chat(SharedCall& shared, std::string author, std::string_view text);

// Adds a batch of points to the stroke (drawer, number) over `owner`'s screen: a stroke
// holds at most 4000 points, a screen at most 300 strokes (the oldest goes). The stroke is
// found through the record's index (`ink_index`), in a few steps however many there are.
void add_annotation(SharedCallState& state, const PersonKey& owner, const PersonKey& drawer, std::uint32_t number,
                    std::uint8_t colour, std::span<const std::uint32_t> points);

// The room-control commands; false for every other command.
bool handle_room_control_command(RoomControlRecord& record, const RoomControlLinks& links, const CallCommand& command);

// The room-control event, the local pointer (the control queue's own events are the
// engine's, peer_messages.h); false for every other kind.
bool handle_room_control_event(RoomControlRecord& record, const RoomControlLinks& links, const CallEvent& event);

}  // namespace vokari::engine
