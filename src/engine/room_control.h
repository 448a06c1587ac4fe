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
#include "src/proto/payload.h"

namespace vokari::engine {

inline constexpr std::string_view kHostMutedText = "El anfitrión te silenció";
inline constexpr std::string_view kHostStoppedShareText = "El anfitrión dejó de mostrar lo que compartías";
inline constexpr std::string_view kControlCutText = "Control remoto cortado para todos";

// Kept messages wait for someone of the call to be back in the room through at most this
// many room events after the room came up or back (the arrivals and publications of the
// others, the server's updates): a bound counted in what the room does, which a slow
// machine cannot outrun as it can a bound in seconds.
inline constexpr std::uint32_t kPresenceGraceEvents = 32;

// Sends the kept messages, and lets go of the data a reconnection carried over, when the
// room can take them (connected, not reconnecting) and everyone of the call is in it, or
// `kPresenceGraceEvents` room events have passed since the room came up or back.
void send_waiting_control(CallEngine& engine);

// A media room connected: its data queue (of join attempt `attempt`) takes the kept
// messages, unless a lost room's data-send task has not handed back its rest yet.
void open_control_queue(CallEngine& engine, rt::QueueSender<DataPacketRequest> queue, std::uint64_t attempt);

// The media room was lost or replaced: its data queue is let go; what its task could not
// send comes back with `DataSendEnded`.
void retire_control_queue(CallEngine& engine);

// The call ended: nothing kept is sent any more.
void drop_control_queue(CallEngine& engine);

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

// The room-control events (the local pointer, a refused chat line, the end of a data-send
// task); false for every other kind.
bool handle_room_control_event(CallEngine& engine, const CallEvent& event);

}  // namespace vokari::engine
