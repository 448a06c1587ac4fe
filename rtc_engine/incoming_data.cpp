// Incoming data packets, as far as the session needs them now: every packet is new, and
// a user packet becomes a Data event.
#include "rtc_engine/session.h"

namespace vokari::rtc_engine {

bool dedup_reliable(SessionShared&, const pb::DataPacket&) { return true; }

void handle_incoming_data_packet(SessionShared& session, DataPacketKind kind,
                                 std::optional<std::string> participant_sid,
                                 std::optional<std::string> participant_identity, pb::DataPacket packet,
                                 EncryptionType encryption_type) {
  if (!packet.has_user()) return;
  event::Data data;
  if (participant_sid) data.participant_sid = ParticipantSid{*participant_sid};
  if (participant_identity) data.participant_identity = ParticipantIdentity{*participant_identity};
  data.payload.assign(packet.user().payload().begin(), packet.user().payload().end());
  if (packet.user().has_topic()) data.topic = packet.user().topic();
  data.kind = kind;
  data.encryption_type = encryption_type;
  (void)session.session_events.send(std::move(data));
}

}  // namespace vokari::rtc_engine
