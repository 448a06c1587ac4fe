#pragma once
// Incoming data packets: what arrives on the data channels the server opens towards the
// session becomes at most one session event each.
//
// A message is decoded as a `DataPacket`; a reliable one passes a per-sender check that its
// sequence number is greater than the last one accepted from that sender within 30 s, so
// duplicates and stale resends are dropped. A sender is its identity together with its
// session id: a peer that rejoined (numbering from 1 again) starts afresh. Encrypted
// packets are decrypted through the session's hook; without one they are dropped, never
// passed on unread. With one (the room encrypts data), the values that travel encrypted
// (user packets, chat, RPC, stream packets) are dropped with a warning when they arrive
// in clear: a media server cannot slip plaintext past the room's encryption.
//
// The sender of a packet is the one the server stamped on the envelope; the inner user
// packet's own fields count only when the envelope names none.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rtc_engine/rtc_events.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/bytes.h"
#include "utils/ttl_map.h"

namespace vokari::rtc_engine {

// How long a sender's last reliable number is remembered.
inline constexpr std::chrono::seconds kReliableDedupTtl{30};

// Decrypts an encrypted packet from `identity`: the plaintext, or none (no cryptor, or the
// decryption failed).
using DataDecryptor = std::function<std::optional<Bytes>(std::string_view identity, const pb::EncryptedPacket&)>;

class IncomingDataPackets {
 public:
  // `decrypt` is empty while end-to-end encryption is off. `clock` gives the wall time of
  // the de-duplication table and must outlive this.
  IncomingDataPackets(const rt::Clock& clock, rt::QueueSender<SessionEvent> events, DataDecryptor decrypt = {});

  // One message from the data channel of `kind`: text messages and undecodable bytes are
  // errors ("text messages aren't supported", "failed to decode data packet: ..."); a
  // reliable packet the de-duplication drops, and one refused for arriving in clear, are
  // not errors. An encrypted packet that cannot be read is dropped and reported with its
  // sender (UnreadableData).
  std::expected<void, EngineError> on_message(DataPacketKind kind, ByteView data, bool binary);

  // True: handle the packet; false: a duplicate or out-of-order reliable packet. Sequence
  // 0 and an empty identity pass without touching the table.
  bool dedup_reliable(const pb::DataPacket& packet);

  // (sender identity, last reliable sequence) of every sender still remembered.
  std::vector<std::pair<std::string, std::uint32_t>> reliable_receive_states();

  // Emits at most one session event for `packet`'s value.
  void handle_incoming_data_packet(DataPacketKind kind, std::optional<ParticipantSid> participant_sid,
                                   std::optional<ParticipantIdentity> participant_identity, pb::DataPacket packet,
                                   EncryptionType encryption_type);

 private:
  struct LastReliable {
    std::string sid;
    std::uint32_t sequence = 0;
  };

  void emit(SessionEvent event);
  void handle_encrypted(DataPacketKind kind, std::optional<ParticipantSid> participant_sid,
                        std::optional<ParticipantIdentity> participant_identity, const pb::EncryptedPacket& encrypted);

  rt::QueueSender<SessionEvent> events_;
  DataDecryptor decrypt_;
  TtlMap<std::string, LastReliable> last_reliable_;
};

// The packet's participant sid when it is a participant's ("PA_..."), none otherwise.
std::optional<ParticipantSid> participant_sid_of(std::string_view sid);

}  // namespace vokari::rtc_engine
