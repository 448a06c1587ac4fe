#pragma once
// The room's remote participants by identity, behind one short lock; readers take copies.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "room/participant/participant.h"

namespace vokari::room {

class RemoteParticipants {
 public:
  // Adds or replaces the participant of its identity.
  void insert(const RemoteParticipant& participant);
  std::optional<RemoteParticipant> find(std::string_view identity) const;
  std::optional<RemoteParticipant> remove(std::string_view identity);
  // A new map of copies of the handles: later changes of the room do not change it.
  std::map<std::string, RemoteParticipant, std::less<>> snapshot() const;
  // The identities alone, in order: no handle is copied (nor let go of by the caller).
  std::vector<std::string> identities() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, RemoteParticipant, std::less<>> by_identity_;
};

// The participant an encryption-state report names: the local participant when the
// identity is its own, else the known remote participant of that identity, else none.
std::optional<Participant> participant_for_identity(const LocalParticipant& local, const RemoteParticipants& remotes,
                                                    std::string_view identity);

}  // namespace vokari::room
