#pragma once
// Room control messages: chat, remote-control requests, grants and input, the sharer's
// pointer, annotation strokes and the host's actions, sealed for the room and carried as
// reliable data packets with the topic "c".

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/peer_messages.h"
#include "src/engine/remote_control.h"
#include "src/proto/payload.h"

namespace vokari::engine {

inline constexpr std::string_view kHostMutedText = "El anfitrión te silenció";
inline constexpr std::string_view kHostStoppedShareText = "El anfitrión dejó de mostrar lo que compartías";
inline constexpr std::string_view kControlCutText = "Control remoto cortado para todos";

// Acts on one received message whose sender passed the media room's checks (file offers,
// answers and completions are the file transfer's, which it leaves alone).
void handle_peer_message(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message);

// Adds a batch of points to the stroke (drawer, number) over `owner`'s screen: a stroke
// holds at most 4000 points, a screen at most 300 strokes (the oldest goes).
void add_annotation(std::map<PersonKey, std::vector<AnnotationStroke>>& annotations, const PersonKey& owner,
                    const PersonKey& drawer, std::uint32_t number, std::uint8_t colour,
                    std::span<const std::uint32_t> points);

// The room-control commands; false for every other command.
bool handle_room_control_command(CallEngine& engine, const CallCommand& command);

// The room-control events (the local pointer, a refused chat line, the end of a data-send
// task); false for every other kind.
bool handle_room_control_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
