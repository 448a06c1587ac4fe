#pragma once
// Admission's own state inside the engine: the room the user is in or joining, the user's
// part in it, the roster the host keeps and who is on which signalling connection. Its
// functions take this record and their links (admission.h) rather than the whole engine;
// the signalling link, the people and the media room read it where they need the room.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/call_event.h"
#include "src/proto/keys.h"
#include "src/proto/payload.h"
#include "src/proto/sealed.h"
#include "utils/async/clock.h"

namespace vokari::engine {

// The room the user is in or joining: its secret and the inviter's key, wiped when dropped.
struct RoomChoice {
  proto::RoomSecret secret{};
  PersonKey inviter{};
  RoomChoice() = default;
  RoomChoice(const proto::RoomSecret& s, const PersonKey& i) : secret(s), inviter(i) {}
  RoomChoice(const RoomChoice&) = default;
  RoomChoice& operator=(const RoomChoice&) = default;
  ~RoomChoice() { proto::zeroize_key(secret); }
};

struct AdmissionRecord {
  // The room, from entering it until hanging up.
  std::optional<RoomChoice> room;
  bool host = false;
  std::string display_name;  // cleaned
  // Failed signalling connections in a row.
  std::uint32_t signalling_attempts = 0;
  // This connection's number on the signalling server.
  std::uint32_t my_peer = 0;
  // Who is admitted (the host's list, or the last one the host sent), and which person
  // each signalling connection belongs to.
  std::vector<proto::RosterEntry> roster;
  std::map<std::uint32_t, PersonKey> peers;
  // A host's rosters of the rooms it left, kept as long as the engine across calls.
  std::map<proto::RoomId, std::vector<proto::RosterEntry>> saved_rosters;
  // Admitted people who left, and when: they come back without knocking for a while.
  std::map<PersonKey, rt::MonoTime> recently_left;
  // The counters of the sealed messages the signalling server relayed.
  proto::ReplayTable relay_replay;
};

}  // namespace vokari::engine
