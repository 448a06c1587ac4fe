/*
 * Decodes one data channel message, decides whether it may be used and queues the session event
 * made from it. on_message goes through its checks in a fixed order: decoding, refusal of clear
 * values in an encrypting room, then the sequence check for reliable packets.
 * handle_incoming_data_packet picks the event by the value present. An encrypted value goes
 * through handle_encrypted, which decrypts it, wraps the result in a new packet and calls
 * handle_incoming_data_packet again with the sender of the outer envelope. Between messages the
 * methods share the table of last reliable numbers.
 */
#include "rtc_engine/data_packets.h"

#include <limits>
#include <utility>

#include "utils/log.h"

namespace vokari::rtc_engine {
namespace {

spdlog::logger& data_packets_lg() { return log::logger("rtc.data_packet"); }

// Marks errors made up on this side for a response without a usable result; an error sent by the
// peer keeps its own code.
constexpr std::uint32_t kRpcApplicationError = 1500;

// Code and message are the same for every use, so only the data text tells the cases apart.
pb::RpcError rpc_application_error(std::string data) {
  pb::RpcError e;
  e.set_code(kRpcApplicationError);
  e.set_message("Application error in method handler");
  e.set_data(std::move(data));
  return e;
}

// A protobuf string that was not set reads as empty, so empty becomes none and a caller can fall
// back to another source.
std::optional<ParticipantIdentity> identity_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return ParticipantIdentity{text};
}

// Codes other than 1 and 2 become None, 0 and 7 alike, so None on an event does not prove that the
// packet came in clear.
EncryptionType encryption_type_from_code(int code) {
  switch (code) {
    case 1: return EncryptionType::Gcm;
    case 2: return EncryptionType::Custom;
    default: return EncryptionType::None;
  }
}

// The decrypted payload's value as the packet value of the same name; false when it has none.
bool move_payload_into(pb::EncryptedPacketPayload& payload, pb::DataPacket& packet) {
  using P = pb::EncryptedPacketPayload;
  // Each release gives up ownership of the sub-message and the matching set_allocated takes it, so
  // it is neither copied nor freed twice. The payload is left without its value afterwards.
  switch (payload.value_case()) {
    case P::kUser: packet.set_allocated_user(payload.release_user()); return true;
    case P::kChatMessage: packet.set_allocated_chat_message(payload.release_chat_message()); return true;
    case P::kRpcRequest: packet.set_allocated_rpc_request(payload.release_rpc_request()); return true;
    case P::kRpcAck: packet.set_allocated_rpc_ack(payload.release_rpc_ack()); return true;
    case P::kRpcResponse: packet.set_allocated_rpc_response(payload.release_rpc_response()); return true;
    case P::kStreamHeader: packet.set_allocated_stream_header(payload.release_stream_header()); return true;
    case P::kStreamChunk: packet.set_allocated_stream_chunk(payload.release_stream_chunk()); return true;
    case P::kStreamTrailer: packet.set_allocated_stream_trailer(payload.release_stream_trailer()); return true;
    case P::VALUE_NOT_SET: return false;
  }
  return false;
}

// The values a room that encrypts data only ever sends inside an EncryptedPacket; none
// for the others (transcriptions, DTMF, speakers, metrics travel in clear).
const char* encrypted_value_name(pb::DataPacket::ValueCase value) {
  // A null result means that the value may arrive in clear. The list must match the cases of
  // move_payload_into: a value added there but not here would still be accepted unencrypted in a
  // room that encrypts.
  switch (value) {
    case pb::DataPacket::kUser: return "a user packet";
    case pb::DataPacket::kChatMessage: return "a chat message";
    case pb::DataPacket::kRpcRequest: return "an RPC request";
    case pb::DataPacket::kRpcAck: return "an RPC acknowledgement";
    case pb::DataPacket::kRpcResponse: return "an RPC response";
    case pb::DataPacket::kStreamHeader: return "a stream header";
    case pb::DataPacket::kStreamChunk: return "a stream chunk";
    case pb::DataPacket::kStreamTrailer: return "a stream trailer";
    // This also covers the EncryptedPacket value itself, which has to get past the check in
    // on_message to be decrypted at all.
    default: return nullptr;
  }
}

}  // namespace

// Only the prefix is tested: "PA_x1" and even a bare "PA_" give a sid, while "PA" and "RM_x1" give
// none.
std::optional<ParticipantSid> participant_sid_of(std::string_view sid) {
  if (sid.size() < 3 || !sid.starts_with("PA_")) return std::nullopt;
  return ParticipantSid{std::string(sid)};
}

IncomingDataPackets::IncomingDataPackets(const rt::Clock& clock, rt::QueueSender<SessionEvent> events,
                                         DataDecryptor decrypt)
    : events_(std::move(events)), decrypt_(std::move(decrypt)), last_reliable_(clock, kReliableDedupTtl) {}

std::expected<void, EngineError> IncomingDataPackets::on_message(DataPacketKind kind, ByteView data, bool binary) {
  if (!binary) return std::unexpected(EngineError::internal("text messages aren't supported"));
  pb::DataPacket packet;
  // ParseFromArray takes its length as an int, so the size is tested before the cast: 3000000000
  // bytes would otherwise turn into a negative length.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !packet.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(EngineError::internal("failed to decode data packet: invalid protocol buffer"));
  }
  // Applies to reliable and lossy packets alike. With a decryptor set, a chat message in clear
  // stops here, while a transcription has no name in the list and goes on.
  if (const char* what = encrypted_value_name(packet.value_case()); what && decrypt_) {
    // Before the de-duplication: a refused packet leaves no number behind.
    data_packets_lg().warn("dropping {} from {}: it arrived unencrypted in a room that encrypts data", what,
                           packet.participant_identity());
    return {};
  }
  // Lossy packets skip the table. An encrypted reliable packet is checked by its envelope's number
  // before it is decrypted, so it takes up that number even if decryption then fails.
  if (kind == DataPacketKind::Reliable && !dedup_reliable(packet)) return {};
  auto sid = participant_sid_of(packet.participant_sid());
  auto identity = identity_of(packet.participant_identity());
  // None is right for values carried in clear; for an encrypted one, handle_encrypted sets the
  // type instead. The sid and identity were taken out above because the packet is moved away here.
  handle_incoming_data_packet(kind, std::move(sid), std::move(identity), std::move(packet), EncryptionType::None);
  return {};
}

// The table is keyed by identity alone, so a sender that rejoined appears with the number of its
// newest session, not once per session.
std::vector<std::pair<std::string, std::uint32_t>> IncomingDataPackets::reliable_receive_states() {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (auto& [identity, last] : last_reliable_.live_entries()) out.emplace_back(identity, last.sequence);
  return out;
}

bool IncomingDataPackets::dedup_reliable(const pb::DataPacket& packet) {
  const std::uint32_t sequence = packet.sequence();
  // An unset number reads as 0. Without this exit, the second unnumbered packet of a sender would
  // be dropped, since 0 <= 0.
  if (sequence == 0 || packet.participant_identity().empty()) return true;
  const std::string& sid = packet.participant_sid();
  // The callback compares and replaces in a single update. With {PA_a, 7} stored, 7 and 5 from
  // PA_a are refused, 8 is accepted and stored, and 1 from PA_b is accepted because the sid
  // differs.
  return last_reliable_.update(packet.participant_identity(),
                               [&](const LastReliable* last) -> std::optional<LastReliable> {
                                 // A new session of the same identity numbers from 1 again.
                                 if (last && last->sid == sid && sequence <= last->sequence) {
                                   data_packets_lg().warn("Ignoring duplicate/out-of-order reliable data message");
                                   return std::nullopt;
                                 }
                                 // Gaps are allowed: after 3, a 9 is accepted, and 4 to 8 arriving
                                 // later are refused.
                                 return LastReliable{sid, sequence};
                               });
}

// Events from both handlers leave through here. When the queue is closed the event is lost and
// only logged, so on_message still reports success.
void IncomingDataPackets::emit(SessionEvent event) {
  // The session's loop waits again right after a packet: the engine task takes the event
  // on this thread.
  if (!events_.send_here(std::move(event)))
    data_packets_lg().error("failed to emit incoming data packet: the engine's queue is closed");
}

// Takes the packet by value so that the cases can move its contents into the event. Sender and
// encryption type come as arguments because a decrypted inner packet carries neither.
void IncomingDataPackets::handle_incoming_data_packet(DataPacketKind kind,
                                                      std::optional<ParticipantSid> participant_sid,
                                                      std::optional<ParticipantIdentity> participant_identity,
                                                      pb::DataPacket packet, EncryptionType encryption_type) {
  // Copied before the switch, since some cases move participant_identity away. Stays empty when
  // the sender is unknown.
  const std::string identity_text = participant_identity ? participant_identity->value : std::string();
  switch (packet.value_case()) {
    case pb::DataPacket::kUser: {
      auto& user = *packet.mutable_user();
      event::Data data;
      // Sid and identity fall back separately: an envelope with an identity but no participant sid
      // keeps its identity and takes only the sid from the user packet.
      data.participant_sid = participant_sid ? std::move(participant_sid) : participant_sid_of(user.participant_sid());
      data.participant_identity =
          participant_identity ? std::move(participant_identity) : identity_of(user.participant_identity());
      data.payload.assign(user.payload().begin(), user.payload().end());
      // has_topic keeps a topic that was never set apart from one set to empty text.
      if (user.has_topic()) data.topic = user.topic();
      data.kind = kind;
      data.encryption_type = encryption_type;
      return emit(std::move(data));
    }
    case pb::DataPacket::kChatMessage: {
      const auto& m = packet.chat_message();
      ChatMessage message{m.id(), m.message(), m.timestamp(), std::nullopt, std::nullopt, std::nullopt};
      // The has_ checks keep "not set" apart from a timestamp of 0 or a flag of false.
      if (m.has_edit_timestamp()) message.edit_timestamp = m.edit_timestamp();
      if (m.has_deleted()) message.deleted = m.deleted();
      if (m.has_generated()) message.generated = m.generated();
      return emit(event::ChatMessage{ParticipantIdentity{identity_text}, std::move(message)});
    }
    case pb::DataPacket::kTranscription: {
      const auto& t = packet.transcription();
      // Attributed to the participant whose speech was transcribed, as named in the message, which
      // need not be the sender of the packet.
      event::Transcription out{ParticipantIdentity{t.transcribed_participant_identity()}, t.track_id(), {}};
      out.segments.reserve(static_cast<std::size_t>(t.segments_size()));
      for (const auto& s : t.segments()) {
        out.segments.push_back(
            TranscriptionSegment{s.id(), s.text(), s.start_time(), s.end_time(), s.final(), s.language()});
      }
      return emit(std::move(out));
    }
    case pb::DataPacket::kSipDtmf: {
      const auto& d = packet.sip_dtmf();
      std::optional<std::string> digit;
      // An empty digit is passed on as none; the code is passed on as it is.
      if (!d.digit().empty()) digit = d.digit();
      return emit(event::SipDTMF{std::move(participant_identity), d.code(), std::move(digit)});
    }
    case pb::DataPacket::kRpcRequest: {
      auto& r = *packet.mutable_rpc_request();
      return emit(event::RpcRequest{std::move(participant_identity), std::move(*r.mutable_id()),
                                    std::move(*r.mutable_method()), std::move(*r.mutable_payload()),
                                    std::chrono::milliseconds(r.response_timeout_ms()), r.version()});
    }
    case pb::DataPacket::kRpcAck: return emit(event::RpcAck{packet.rpc_ack().request_id()});
    case pb::DataPacket::kRpcResponse: {
      auto& r = *packet.mutable_rpc_response();
      // Whichever case follows, exactly one of payload and error ends up set.
      event::RpcResponse out{r.request_id(), std::nullopt, std::nullopt};
      switch (r.value_case()) {
        case pb::RpcResponse::kPayload: out.payload = std::move(*r.mutable_payload()); break;
        case pb::RpcResponse::kError: out.error = std::move(*r.mutable_error()); break;
        // Turned into an error rather than dropped, so that the request still gets an outcome
        // instead of silence.
        case pb::RpcResponse::kCompressedPayload:
          out.error = rpc_application_error("Compressed RPC responses are not supported");
          break;
        case pb::RpcResponse::VALUE_NOT_SET: out.error = rpc_application_error("RPC response carried no value"); break;
      }
      return emit(std::move(out));
    }
    case pb::DataPacket::kStreamHeader:
      // Header, chunk and trailer all carry the sender and the encryption type, so the pieces of
      // one stream can be compared with each other.
      return emit(event::DataStreamHeader{std::move(*packet.mutable_stream_header()), identity_text, encryption_type});
    case pb::DataPacket::kStreamChunk:
      return emit(event::DataStreamChunk{std::move(*packet.mutable_stream_chunk()), identity_text, encryption_type});
    case pb::DataPacket::kStreamTrailer:
      return emit(
          event::DataStreamTrailer{std::move(*packet.mutable_stream_trailer()), identity_text, encryption_type});
    case pb::DataPacket::kEncryptedPacket:
      // The encryption type passed in is not handed on, because handle_encrypted reads it from the
      // encrypted packet. That argument refers into packet, which lives until the call returns.
      return handle_encrypted(kind, std::move(participant_sid), std::move(participant_identity),
                              packet.encrypted_packet());
    // Dropped without an event or a log line.
    case pb::DataPacket::kSpeaker:
    case pb::DataPacket::kMetrics:
    case pb::DataPacket::VALUE_NOT_SET: return;
  }
}

void IncomingDataPackets::handle_encrypted(DataPacketKind kind, std::optional<ParticipantSid> participant_sid,
                                           std::optional<ParticipantIdentity> participant_identity,
                                           const pb::EncryptedPacket& encrypted) {
  const std::string identity = participant_identity ? participant_identity->value : std::string();
  // A packet dropped here may have been the header or a chunk of one of the sender's
  // streams: the room hears of it, so that such a stream fails instead of ending short.
  auto unreadable = [&](std::string reason) { emit(event::UnreadableData{identity, std::move(reason)}); };
  if (!decrypt_) {
    data_packets_lg().warn("Received encrypted data packet but E2EE is not enabled");
    return unreadable("encryption is off");
  }
  // The hook gets the envelope's identity, or empty text when the envelope names no one.
  auto plain = decrypt_(identity, encrypted);
  if (!plain) {
    data_packets_lg().warn("Failed to decrypt data packet from {}", identity);
    return unreadable("it does not decrypt");
  }
  pb::EncryptedPacketPayload payload;
  if (plain->size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !payload.ParseFromArray(plain->data(), static_cast<int>(plain->size()))) {
    data_packets_lg().warn("Failed to decode decrypted payload: {}", "invalid protocol buffer");
    return unreadable("its content does not decode");
  }
  // Only the values that travel encrypted can come out: the payload has no nested packet.
  pb::DataPacket inner;
  // An empty plaintext ends here: zero bytes parse as a valid message with no value set.
  if (!move_payload_into(payload, inner)) {
    data_packets_lg().warn("Failed to decrypt encrypted payload");
    return unreadable("it carries no value");
  }
  // Enters below on_message on purpose: its check for clear values would refuse this one, and the
  // inner packet has no sequence number of its own.
  handle_incoming_data_packet(kind, std::move(participant_sid), std::move(participant_identity), std::move(inner),
                              encryption_type_from_code(encrypted.encryption_type()));
}

}  // namespace vokari::rtc_engine
