#pragma once
// The call's signalling phases and admission: entering a room as host or guest, the
// signalling server's messages, the sealed room messages it relays (greetings, rosters,
// refusals, departures), the host's admit and reject, reconnection and hanging up. Every
// function here runs on the engine task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/people.h"

namespace vokari::engine {

// A person who left less than this long ago is admitted again without knocking.
inline constexpr std::chrono::seconds kRejoinWindow{900};
// Before the call, this many failed connections in a row end it.
inline constexpr std::uint32_t kConnectAttemptsBeforeFailing = 4;

inline constexpr std::string_view kBadLinkText = "Ese enlace no es válido";
inline constexpr std::string_view kCannotConnectText = "No se pudo conectar al servidor";

// Handles the commands OpenRoom, JoinLink, HangUp, AdmitPerson and RejectPerson; false
// for any other kind.
bool handle_admission_command(CallEngine& engine, const CallCommand& command);

// Handles the events Server, SignalClosed and ReconnectSignal; false for any other kind.
bool handle_signalling_event(CallEngine& engine, const CallEvent& event);

void enter_room(CallEngine& engine, const proto::RoomSecret& secret, const PersonKey& inviter, std::string_view name,
                bool host);
void fail_call(CallEngine& engine, std::string_view text);
void admit_peer(CallEngine& engine, const PersonKey& key);
std::optional<std::pair<std::uint32_t, std::string>> take_knock(CallEngine& engine, const PersonKey& key);
void send_roster(CallEngine& engine);
void apply_roster(CallEngine& engine, const std::vector<proto::RosterEntry>& entries);
// A person left the media room: the host forgets them, unless their signalling connection
// is still there, and sends the roster without them.
void forget_departed_person(CallEngine& engine, const PersonKey& key);
void hang_up(CallEngine& engine);

}  // namespace vokari::engine
