// The session's entry to the incoming-data path.
#include "rtc_engine/session.h"

namespace vokari::rtc_engine {

// Without an incoming-data receiver the answer is true; otherwise it is the receiver's own.
bool dedup_reliable(SessionShared& session, const pb::DataPacket& packet) {
  return !session.incoming || session.incoming->dedup_reliable(packet);
}

// Wraps the sender's sid and identity in their own types and moves everything on to the receiver.
// An absent id stays absent and is not turned into an empty one.
void handle_incoming_data_packet(SessionShared& session, DataPacketKind kind,
                                 std::optional<std::string> participant_sid,
                                 std::optional<std::string> participant_identity, pb::DataPacket packet,
                                 EncryptionType encryption_type) {
  // Without a receiver the packet is dropped without a log entry.
  if (!session.incoming) return;
  std::optional<ParticipantSid> sid;
  if (participant_sid) sid = ParticipantSid{std::move(*participant_sid)};
  std::optional<ParticipantIdentity> identity;
  if (participant_identity) identity = ParticipantIdentity{std::move(*participant_identity)};
  session.incoming->handle_incoming_data_packet(kind, std::move(sid), std::move(identity), std::move(packet),
                                                encryption_type);
}

}  // namespace vokari::rtc_engine
