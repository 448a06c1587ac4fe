#pragma once
// The call's signalling phases and admission: entering a room as host or guest, the
// signalling server's messages, the sealed room messages it relays (greetings, rosters,
// refusals, departures), the host's admit and reject, reconnection and hanging up. Every
// function here runs on the engine task.
//
// Its state is its record (`AdmissionRecord`, admission_records.h); its functions take that
// record and the links below, so a test can run them on fakes and a manual clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/engine/admission_records.h"
#include "src/engine/call_command.h"
#include "src/engine/call_engine.h"
#include "src/engine/control_records.h"
#include "src/engine/engine_time.h"
#include "src/engine/feature_links.h"

namespace vokari::engine {

// A person who left less than this long ago is admitted again without knocking.
inline constexpr std::chrono::seconds kRejoinWindow{900};
// Before the call, this many failed connections in a row end it.
inline constexpr std::uint32_t kConnectAttemptsBeforeFailing = 4;

inline constexpr std::string_view kBadLinkText = "Ese enlace no es válido";
inline constexpr std::string_view kCannotConnectText = "No se pudo conectar al servidor";

// What admission reaches beyond its record.
struct AdmissionLinks {
  rt::Clock& clock;
  // The window's record: the phase, knocks, rows, failure text and invitation link.
  SharedCall& shared;
  const proto::Identity& identity;
  const PersonKey& own_key;
  // The signalling server's address and the second host of invitation links.
  const std::string& server_address;
  const std::string& second_link_host;
  // The room's keys, derived on entering it and wiped on leaving (the signalling link
  // opens the room by their id), and the counter of every sealed message.
  std::optional<proto::RoomKeys>& room_keys;
  MessageCounter& seal_counter;
  // The people of the call, which the roster names; made and forgotten through `ground`.
  std::map<PersonKey, PersonRecord>& people;
  CallGround& ground;
  NoticeTeller& notices;
  // Remote control of the user's share, which ends with the call.
  RemoteControlRecord& remote_control;
};

// Handles the commands OpenRoom, JoinLink, HangUp, AdmitPerson and RejectPerson; false
// for any other kind.
bool handle_admission_command(AdmissionRecord& record, const AdmissionLinks& links, const CallCommand& command);

// Handles the events Server, SignalClosed and ReconnectSignal; false for any other kind.
bool handle_signalling_event(AdmissionRecord& record, const AdmissionLinks& links, const CallEvent& event);

void enter_room(AdmissionRecord& record, const AdmissionLinks& links, const proto::RoomSecret& secret,
                const PersonKey& inviter, std::string_view name, bool host);
void fail_call(const AdmissionLinks& links, std::string_view text);
void admit_peer(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& key);
std::optional<std::pair<std::uint32_t, std::string>> take_knock(const AdmissionLinks& links, const PersonKey& key);
void send_roster(AdmissionRecord& record, const AdmissionLinks& links);
void apply_roster(AdmissionRecord& record, const AdmissionLinks& links, const std::vector<proto::RosterEntry>& entries);
// A person left the media room: the host forgets them, unless their signalling connection
// is still there, and sends the roster without them.
void forget_departed_person(AdmissionRecord& record, const AdmissionLinks& links, const PersonKey& key);
void hang_up(AdmissionRecord& record, const AdmissionLinks& links);

}  // namespace vokari::engine
