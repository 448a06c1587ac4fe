#pragma once
// What one feature of the engine tells the others. A feature that wants another to act
// says what happened with `tell` and never calls that feature itself: the engine hands
// each notice, at once and before `tell` returns, to the features that act on it, in a
// fixed order (notice_router.cpp, which stands above the features as the main loop does).
// So a feature's header is included by the loop alone, and a test of one feature sees
// what it tells without the others.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <variant>

#include "src/engine/call_event.h"
#include "src/proto/payload.h"

namespace vokari::engine {

class CallEngine;

namespace notice {

// The roster was applied: people came or went, and their rows were rebuilt.
struct RosterApplied {};
// The user hangs up: what the user shares ends with the call.
struct LeavingCall {};
// The call has ended: its room, keys and people are gone.
struct CallEnded {};
// A person of the call was forgotten.
struct PersonRemoved {
  PersonKey person;
};
// A person left the media room.
struct LeftMediaRoom {
  PersonKey person;
};
// A chunk packet (topic "f") arrived from a person of the roster.
struct FileChunkArrived {
  PersonKey sender;
  std::span<const std::uint8_t> payload;
};
// A sealed control message arrived from a person of the roster and passed the room's checks.
struct PeerMessageArrived {
  PersonKey sender;
  std::reference_wrapper<const proto::RoomControl> message;
};
// A chat line arrived from a person who left the call a moment ago (sealed while they
// were still in it), with the name they had.
struct DepartedChatArrived {
  std::string_view author;
  std::string_view text;
};
// The host asked that the user's share stop.
struct ShareStopAsked {};

}  // namespace notice

using EngineNotice = std::variant<notice::RosterApplied, notice::LeavingCall, notice::CallEnded, notice::PersonRemoved,
                                  notice::LeftMediaRoom, notice::FileChunkArrived, notice::PeerMessageArrived,
                                  notice::DepartedChatArrived, notice::ShareStopAsked>;

// Hands `notice` to every feature that acts on it; returns once they have.
void tell(CallEngine& engine, const EngineNotice& notice);

}  // namespace vokari::engine
