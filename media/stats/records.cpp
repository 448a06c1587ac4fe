// The records: which keys each field group reads, and the order of the groups.
#include <bitset>

#include "media/stats/detail.h"

namespace vokari::stats::detail {
namespace {

// One row of a group's table: a JSON key and the function that reads its value into the group G.
// The function pointer hides the member's own type, so text, number and enumeration fields fit in
// one array that read_group can walk with a plain loop.
template <class G>
struct Field {
  // Points at the string literal given in the table, so the view stays good for the whole run and
  // append_keys can hand it out without copying the text.
  std::string_view key;
  // Takes the value by non-const reference, so a reader is free to change it; read_group does not
  // look at a slot's value again after this call.
  ReadResult (*read)(G&, JsonValue&);
};

// The member pointer M is a template argument, so each row gets its own function with the common
// signature Field needs. The type of group.*M decides which reading read_kind performs, so a table
// row says nothing about the type.
template <class G, auto M>
ReadResult read_member(G& group, JsonValue& value) {
  return read_kind(value, group.*M);
}

// Has no general definition, so reading a group type that lacks a GROUP table fails to compile
// instead of giving a group with no fields.
template <class G>
struct Group;

// Works only inside GROUP, which declares the alias G used here. The compiler checks the member
// but not the key: a misspelt key builds, matches nothing and leaves its field at the default.
#define F(key, member) \
  Field<G> { key, &read_member<G, &G::member> }
// The array's length is deduced from the rows, so a new field needs one more F entry and no count
// to update.
#define GROUP(Type, ...)                             \
  template <>                                        \
  struct Group<Type> {                               \
    using G = Type;                                  \
    static constexpr std::array fields{__VA_ARGS__}; \
  }

// Handed out first for all records, which is why id and timestamp lead the key lists.
GROUP(BaseFields, F("id", id), F("timestamp", timestamp));

GROUP(CodecFields, F("payloadType", payload_type), F("transportId", transport_id), F("mimeType", mime_type),
      F("clockRate", clock_rate), F("channels", channels), F("sdpFmtpLine", sdp_fmtp_line));

// Shared by the four RTP stream records and read ahead of their other groups. A key listed in two
// groups of one record would only ever reach the first, because read_group empties the slot, so
// these keys must not be repeated in the groups that follow.
GROUP(RtpStreamFields, F("ssrc", ssrc), F("kind", kind), F("transportId", transport_id), F("codecId", codec_id));

GROUP(ReceivedRtpStreamFields, F("packetsReceived", packets_received), F("packetsLost", packets_lost),
      F("jitter", jitter));

GROUP(SentRtpStreamFields, F("packetsSent", packets_sent), F("bytesSent", bytes_sent));

// The largest table: its 53 rows leave 11 before the limit of 64 that read_group asserts. Audio
// and video keys stand together, and those a report omits keep their defaults.
GROUP(InboundRtpStreamFields, F("trackIdentifier", track_identifier), F("mid", mid), F("remoteId", remote_id),
      F("framesDecoded", frames_decoded), F("keyFramesDecoded", key_frames_decoded),
      F("framesRendered", frames_rendered), F("framesDropped", frames_dropped), F("frameWidth", frame_width),
      F("frameHeight", frame_height), F("framesPerSecond", frames_per_second), F("qpSum", qp_sum),
      F("totalDecodeTime", total_decode_time), F("totalInterFrameDelay", total_inter_frame_delay),
      F("totalSquaredInterFrameDelay", total_squared_inter_frame_delay), F("pauseCount", pause_count),
      F("totalPausesDuration", total_pauses_duration), F("freezeCount", freeze_count),
      F("totalFreezesDuration", total_freezes_duration),
      F("lastPacketReceivedTimestamp", last_packet_received_timestamp), F("headerBytesReceived", header_bytes_received),
      F("packetsDiscarded", packets_discarded), F("fecBytesReceived", fec_bytes_received),
      F("fecPacketsReceived", fec_packets_received), F("fecPacketsDiscarded", fec_packets_discarded),
      F("bytesReceived", bytes_received), F("nackCount", nack_count), F("firCount", fir_count),
      F("pliCount", pli_count), F("totalProcessingDelay", total_processing_delay),
      F("estimatedPlayoutTimestamp", estimated_playout_timestamp), F("jitterBufferDelay", jitter_buffer_delay),
      F("jitterBufferTargetDelay", jitter_buffer_target_delay),
      F("jitterBufferEmittedCount", jitter_buffer_emitted_count),
      F("jitterBufferMinimumDelay", jitter_buffer_minimum_delay), F("totalSamplesReceived", total_samples_received),
      F("concealedSamples", concealed_samples), F("silentConcealedSamples", silent_concealed_samples),
      F("concealmentEvents", concealment_events),
      F("insertedSamplesForDeceleration", inserted_samples_for_deceleration),
      F("removedSamplesForAcceleration", removed_samples_for_acceleration), F("audioLevel", audio_level),
      F("totalAudioEnergy", total_audio_energy), F("totalSamplesDuration", total_samples_duration),
      F("framesReceived", frames_received), F("decoderImplementation", decoder_implementation),
      F("playoutId", playout_id), F("powerEfficientDecoder", power_efficient_decoder),
      F("framesAssembledFromMultiplePackets", frames_assembled_from_multiple_packets),
      F("totalAssemblyTime", total_assembly_time), F("retransmittedPacketsReceived", retransmitted_packets_received),
      F("retransmittedBytesReceived", retransmitted_bytes_received), F("rtxSsrc", rtx_ssrc), F("fecSsrc", fec_ssrc));

// Keys such as frameWidth, nackCount and rtxSsrc also stand in the inbound table. They do not
// clash, because no record holds both groups.
GROUP(OutboundRtpStreamFields, F("mid", mid), F("mediaSourceId", media_source_id), F("remoteId", remote_id),
      F("rid", rid), F("headerBytesSent", header_bytes_sent), F("retransmittedPacketsSent", retransmitted_packets_sent),
      F("retransmittedBytesSent", retransmitted_bytes_sent), F("rtxSsrc", rtx_ssrc), F("targetBitrate", target_bitrate),
      F("totalEncodedBytesTarget", total_encoded_bytes_target), F("frameWidth", frame_width),
      F("frameHeight", frame_height), F("framesPerSecond", frames_per_second), F("framesSent", frames_sent),
      F("hugeFramesSent", huge_frames_sent), F("framesEncoded", frames_encoded),
      F("keyFramesEncoded", key_frames_encoded), F("qpSum", qp_sum), F("totalEncodeTime", total_encode_time),
      F("totalPacketSendDelay", total_packet_send_delay), F("qualityLimitationReason", quality_limitation_reason),
      F("qualityLimitationDurations", quality_limitation_durations),
      F("qualityLimitationResolutionChanges", quality_limitation_resolution_changes), F("nackCount", nack_count),
      F("firCount", fir_count), F("pliCount", pli_count), F("encoderImplementation", encoder_implementation),
      F("powerEfficientEncoder", power_efficient_encoder), F("active", active), F("scalabilityMode", scalability_mode));

GROUP(RemoteInboundRtpStreamFields, F("localId", local_id), F("roundTripTime", round_trip_time),
      F("totalRoundTripTime", total_round_trip_time), F("fractionLost", fraction_lost),
      F("roundTripTimeMeasurements", round_trip_time_measurements));

GROUP(RemoteOutboundRtpStreamFields, F("localId", local_id), F("remoteTimestamp", remote_timestamp),
      F("reportsSent", reports_sent), F("roundTripTime", round_trip_time),
      F("totalRoundTripTime", total_round_trip_time), F("roundTripTimeMeasurements", round_trip_time_measurements));

// The kind is read as plain text and does not choose between the audio and video groups; a media
// source is offered both.
GROUP(MediaSourceFields, F("trackIdentifier", track_identifier), F("kind", kind));

GROUP(AudioSourceFields, F("audioLevel", audio_level), F("totalAudioEnergy", total_audio_energy),
      F("totalSamplesDuration", total_samples_duration), F("echoReturnLoss", echo_return_loss),
      F("echoReturnLossEnhancement", echo_return_loss_enhancement),
      F("droppedSamplesDuration", dropped_samples_duration), F("droppedSamplesEvents", dropped_samples_events),
      F("totalCaptureDelay", total_capture_delay), F("totalSamplesCaptured", total_samples_captured));

GROUP(VideoSourceFields, F("width", width), F("height", height), F("frames", frames),
      F("framesPerSecond", frames_per_second));

GROUP(AudioPlayoutFields, F("kind", kind), F("synthesizedSamplesDuration", synthesized_samples_duration),
      F("synthesizedSamplesEvents", synthesized_samples_events), F("totalSamplesDuration", total_samples_duration),
      F("totalPlayoutDelay", total_playout_delay), F("totalSamplesCount", total_samples_count));

GROUP(PeerConnectionFields, F("dataChannelsOpened", data_channels_opened),
      F("dataChannelsClosed", data_channels_closed));

GROUP(DataChannelFields, F("label", label), F("protocol", protocol),
      F("dataChannelIdentifier", data_channel_identifier), F("state", state), F("messagesSent", messages_sent),
      F("bytesSent", bytes_sent), F("messagesReceived", messages_received), F("bytesReceived", bytes_received));

GROUP(TransportFields, F("packetsSent", packets_sent), F("packetsReceived", packets_received),
      F("bytesSent", bytes_sent), F("bytesReceived", bytes_received), F("iceRole", ice_role),
      F("iceLocalUsernameFragment", ice_local_username_fragment), F("dtlsState", dtls_state), F("iceState", ice_state),
      F("selectedCandidatePairId", selected_candidate_pair_id), F("localCertificateId", local_certificate_id),
      F("remoteCertificateId", remote_certificate_id), F("tlsVersion", tls_version), F("dtlsCipher", dtls_cipher),
      F("dtlsRole", dtls_role), F("srtpCipher", srtp_cipher),
      F("selectedCandidatePairChanges", selected_candidate_pair_changes));

// The key "state" becomes a CandidatePairState here and a DataChannelState in the data channel
// table; the member's type makes the difference.
GROUP(CandidatePairFields, F("transportId", transport_id), F("localCandidateId", local_candidate_id),
      F("remoteCandidateId", remote_candidate_id), F("state", state), F("nominated", nominated),
      F("packetsSent", packets_sent), F("packetsReceived", packets_received), F("bytesSent", bytes_sent),
      F("bytesReceived", bytes_received), F("lastPacketSentTimestamp", last_packet_sent_timestamp),
      F("lastPacketReceivedTimestamp", last_packet_received_timestamp), F("totalRoundTripTime", total_round_trip_time),
      F("currentRoundTripTime", current_round_trip_time), F("availableOutgoingBitrate", available_outgoing_bitrate),
      F("availableIncomingBitrate", available_incoming_bitrate), F("requestsReceived", requests_received),
      F("requestsSent", requests_sent), F("responsesReceived", responses_received), F("responsesSent", responses_sent),
      F("consentRequestsSent", consent_requests_sent), F("packetsDiscardedOnSend", packets_discarded_on_send),
      F("bytesDiscardedOnSend", bytes_discarded_on_send));

// One table serves both local and remote candidates, since both records hold this group type.
GROUP(IceCandidateFields, F("transportId", transport_id), F("address", address), F("port", port),
      F("protocol", protocol), F("candidateType", candidate_type), F("priority", priority), F("url", url),
      F("relayProtocol", relay_protocol), F("foundation", foundation), F("relatedAddress", related_address),
      F("relatedPort", related_port), F("usernameFragment", username_fragment), F("tcpType", tcp_type),
      F("networkType", network_type));

GROUP(CertificateFields, F("fingerprint", fingerprint), F("fingerprintAlgorithm", fingerprint_algorithm),
      F("base64Certificate", base64_certificate), F("issuerCertificateId", issuer_certificate_id));

GROUP(StreamFields, F("streamIdentifier", stream_identifier));

#undef GROUP
#undef F

// Takes every still-held member whose key the group knows, in written order.
template <class G>
ReadResult read_group(std::vector<Slot>& slots, G& group) {
  const auto& fields = Group<G>::fields;
  // Each row owns one bit of seen, so a table with more rows than bits must not compile. Raise
  // this limit and the bitset's size together.
  static_assert(fields.size() <= 64);
  std::bitset<64> seen;
  for (auto& slot : slots) {
    // An empty slot was taken by an earlier group of the same record.
    if (!slot.full) continue;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key != slot.key) continue;
      // Emptied before the value is read, so later groups skip it. Slots still full after the last
      // group hold keys the record does not know; they are passed over without an error.
      slot.full = false;
      // For a codec with "channels":1 and then "channels":2, the first slot sets the bit and
      // stores 1, and the second finds the bit set and ends the reading. A repeated unknown key
      // matches no row and so never gets here.
      if (seen[f]) {
        return std::unexpected(make_error(StatsReadErrorKind::DuplicateField, "duplicate field `" + slot.key + "`"));
      }
      seen[f] = true;
      auto r = fields[f].read(group, slot.value);
      // Fields already stored stay in the group; read_as drops the unfinished record.
      if (!r) return r;
      // Keys are unique within a table, so the first match is the only one.
      break;
    }
  }
  return {};
}

// Adds to what keys already holds, so calling it once per group builds the record's whole list in
// group order.
template <class G>
void append_keys(std::vector<std::string_view>& keys) {
  for (const auto& f : Group<G>::fields) keys.push_back(f.key);
}

// Every record lists its groups once here, for reading and for the key lists.
template <class R, class Fn>
void for_each_group(R& r, Fn&& fn) {
  fn(r.base);
  // The comparison is exact, so a const record would match no branch and hit the assertion at the
  // end. Branches not chosen are discarded at compile time, so a record needs only the groups
  // named in its own branch.
  if constexpr (std::is_same_v<R, CodecStats>) {
    fn(r.codec);
  } else if constexpr (std::is_same_v<R, InboundRtpStats>) {
    // The comma operator runs the calls from left to right, which fixes the order of both reading
    // and listing.
    fn(r.rtp_stream), fn(r.received), fn(r.inbound);
  } else if constexpr (std::is_same_v<R, OutboundRtpStats>) {
    fn(r.rtp_stream), fn(r.sent), fn(r.outbound);
  } else if constexpr (std::is_same_v<R, RemoteInboundRtpStats>) {
    fn(r.rtp_stream), fn(r.received), fn(r.remote_inbound);
  } else if constexpr (std::is_same_v<R, RemoteOutboundRtpStats>) {
    fn(r.rtp_stream), fn(r.sent), fn(r.remote_outbound);
  } else if constexpr (std::is_same_v<R, MediaSourceStats>) {
    // Both groups are visited whatever the source's kind; the one whose keys are absent stays at
    // its defaults.
    fn(r.source), fn(r.audio), fn(r.video);
  } else if constexpr (std::is_same_v<R, MediaPlayoutStats>) {
    fn(r.playout);
  } else if constexpr (std::is_same_v<R, PeerConnectionStats>) {
    fn(r.peer_connection);
  } else if constexpr (std::is_same_v<R, DataChannelStats>) {
    fn(r.data_channel);
  } else if constexpr (std::is_same_v<R, TransportStats>) {
    fn(r.transport);
  } else if constexpr (std::is_same_v<R, CandidatePairStats>) {
    fn(r.pair);
  } else if constexpr (std::is_same_v<R, LocalCandidateStats> || std::is_same_v<R, RemoteCandidateStats>) {
    fn(r.candidate);
  } else if constexpr (std::is_same_v<R, CertificateStats>) {
    fn(r.certificate);
  } else if constexpr (std::is_same_v<R, StreamStats>) {
    fn(r.stream);
  } else {
    // The condition depends on R, so it fails only for a type that reaches this branch. Track
    // would reach it, which is why its index is left out of kRecordIndexes.
    static_assert(sizeof(R) == 0, "record without groups");
  }
}

// Fills a default record group by group, all groups drawing on the same slots. Members absent from
// the slots leave the defaults in place.
template <class R>
std::expected<RtcStats, StatsReadError> read_as(std::vector<Slot>& slots) {
  R record;
  ReadResult result;
  for_each_group(record, [&](auto& group) {
    // A default ReadResult counts as success, so the first group runs; after a failure the
    // remaining groups are skipped and the first error is kept.
    if (result) result = read_group(slots, group);
  });
  if (!result) return std::unexpected(std::move(result.error()));
  return RtcStats{std::move(record)};
}

// Turns a run-time index into a record type. The fold tries 0, 1, 2 and so on, and || stops at the
// first match: index 1 fails for 0, then runs read_as<InboundRtpStats> and tries no more.
template <std::size_t... I>
std::expected<RtcStats, StatsReadError> dispatch(std::size_t index, std::vector<Slot>& slots,
                                                 std::index_sequence<I...>) {
  // Returned unchanged when the index matches nothing in the sequence, as with 15.
  std::expected<RtcStats, StatsReadError> out = RtcStats{Track{}};
  ((index == I ? (out = read_as<std::variant_alternative_t<I, RtcStats>>(slots), true) : false) || ...);
  return out;
}

// Uses the same fold as dispatch, but gathers the keys of the chosen record instead of reading
// one.
template <std::size_t... I>
std::vector<std::string_view> keys_of(std::size_t index, std::index_sequence<I...>) {
  std::vector<std::string_view> keys;
  auto collect = [&]<std::size_t J>() {
    std::variant_alternative_t<J, RtcStats> record;
    // The record exists only to let for_each_group deduce the group types; its values are not
    // looked at.
    for_each_group(record, [&]<class G>(G&) { append_keys<G>(keys); });
  };
  ((index == I ? (collect.template operator()<I>(), true) : false) || ...);
  // Still empty if no index matched, so "track" and larger indexes give an empty list.
  return keys;
}

// Covers 0 to 14, which works because Track is the last alternative. A record type added before it
// needs this count raised, along with kTrackIndex and kStructNames in report.cpp.
constexpr auto kRecordIndexes = std::make_index_sequence<15>{};  // every type but "track"

}  // namespace

// Uses up the slots: the members it reads are marked empty, so the same vector cannot be read
// twice. The report reader handles "track" itself and passes only the other indexes.
std::expected<RtcStats, StatsReadError> read_record(std::size_t type_index, std::vector<Slot>& slots) {
  return dispatch(type_index, slots, kRecordIndexes);
}

}  // namespace vokari::stats::detail

namespace vokari::stats {

// The view refers to the static table, not to the record, so it may outlive stats.
std::string_view stats_type_of(const RtcStats& stats) { return stats_type_texts[stats.index()]; }

// The key "type" is not in the list, because the report reader takes it before the groups see the
// members.
std::vector<std::string_view> stats_record_keys(std::size_t type_index) {
  return detail::keys_of(type_index, detail::kRecordIndexes);
}

}  // namespace vokari::stats
