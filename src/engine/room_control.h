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
#include "src/proto/payload.h"

namespace vokari::engine {

inline constexpr std::string_view kHostMutedText = "El anfitrión te silenció";
inline constexpr std::string_view kHostStoppedShareText = "El anfitrión dejó de mostrar lo que compartías";
inline constexpr std::string_view kControlCutText = "Control remoto cortado para todos";

// A person's key as a media-room identity: 64 lowercase hexadecimal characters.
std::string identity_of(const PersonKey& key);

// Seals one message and queues it for the media room; none means everyone.
void send_peer_message(CallEngine& engine, const std::optional<PersonKey>& to, proto::RoomControl message);

// Acts on one received message whose sender passed the media room's checks.
void handle_peer_message(CallEngine& engine, const PersonKey& sender, const proto::RoomControl& message);

// Injects the release of every input a person still held, on the current share area.
void stop_remote_input(CallEngine& engine, const std::vector<proto::RemoteInput>& released);
// Waits until every input handed to the injector's thread has been replayed.
void flush_remote_input(CallEngine& engine);

// Withdraws one person's remote control (everyone's without a person) and releases what
// they still held. Nobody is told; the callers send the grants they need.
void withdraw_remote_control(CallEngine& engine, const std::optional<PersonKey>& person);

// Adds a batch of points to the stroke (drawer, number) over `owner`'s screen: a stroke
// holds at most 4000 points, a screen at most 300 strokes (the oldest goes).
void add_annotation(std::map<PersonKey, std::vector<AnnotationStroke>>& annotations, const PersonKey& owner,
                    const PersonKey& drawer, std::uint32_t number, std::uint8_t colour,
                    std::span<const std::uint32_t> points);

// The room-control commands; false for every other command.
bool handle_room_control_command(CallEngine& engine, const CallCommand& command);

// The room-control events (the local pointer); false for every other kind.
bool handle_room_control_event(CallEngine& engine, const CallEvent& event);

// Replaces the notice shown to the user.
void show_notice(CallEngine& engine, std::string text);

}  // namespace vokari::engine
