/*
 * Keeps the remote participants in an ordered map keyed by identity: writers take the lock
 * exclusively, readers share it. Lookups and listings return copies, so callers work on them after
 * the lock is released. participant_for_identity tries the local participant first and searches
 * the map only when that identity differs.
 */
#include "room/participant/remote_participants.h"

namespace vokari::room {

void RemoteParticipants::insert(const RemoteParticipant& participant) {
  // Read before locking, so the call into the participant runs outside this lock.
  std::string identity = participant.identity();
  std::unique_lock l(lock_);
  by_identity_.insert_or_assign(std::move(identity), participant);
}

std::optional<RemoteParticipant> RemoteParticipants::find(std::string_view identity) const {
  std::shared_lock l(lock_);
  auto it = by_identity_.find(identity);
  if (it == by_identity_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteParticipant> RemoteParticipants::remove(std::string_view identity) {
  std::unique_lock l(lock_);
  auto it = by_identity_.find(identity);
  if (it == by_identity_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map entry `it` points to.
  RemoteParticipant removed = std::move(it->second);
  by_identity_.erase(it);
  return removed;
}

std::map<std::string, RemoteParticipant, std::less<>> RemoteParticipants::snapshot() const {
  std::shared_lock l(lock_);
  return by_identity_;
}

std::vector<std::string> RemoteParticipants::identities() const {
  std::shared_lock l(lock_);
  std::vector<std::string> out;
  out.reserve(by_identity_.size());
  for (const auto& [identity, participant] : by_identity_) out.push_back(identity);
  return out;
}

std::optional<Participant> participant_for_identity(const LocalParticipant& local, const RemoteParticipants& remotes,
                                                    std::string_view identity) {
  if (local.identity() == identity) return Participant(local);
  if (auto remote = remotes.find(identity)) return Participant(*remote);
  return std::nullopt;
}

}  // namespace vokari::room
