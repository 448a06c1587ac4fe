// Stand-ins for the publisher negotiation and the incoming-data path, which other parts
// of the engine provide: they do the observable minimum (the negotiation request flag, a
// user packet's Data event) so the handlers can be tested on their own.
#include <atomic>

#include "rtc_engine/session.h"

namespace vokari::rtc_engine {

namespace {
std::atomic<int> requests{0};
}

namespace testkit {
int negotiation_requests() { return requests.load(); }
}  // namespace testkit

void publisher_negotiation_needed(const std::shared_ptr<SessionShared>& session) {
  session->negotiation_requested.store(true);
  ++requests;
}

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
