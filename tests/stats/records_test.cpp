// The records: which member fills which field, missing-key values, and the group rule.
#include <gtest/gtest.h>

#include "media/stats/stats.h"

namespace vokari::stats {
namespace {

// Reads a report that must hold exactly one record of type R. Any other outcome is reported
// together with the text and gives a default R, so the test goes on and its field checks may fail
// as well.
template <class R>
R read_single(std::string_view text) {
  auto r = read_stats_report(text);
  if (!r) {
    ADD_FAILURE() << text << "\n -> " << r.error().to_string();
    return R{};
  }
  // The size is tested first, so front() is not called on an empty list.
  if (r->size() != 1 || !std::holds_alternative<R>(r->front())) {
    ADD_FAILURE() << "not the expected record: " << text;
    return R{};
  }
  return std::get<R>(std::move(r->front()));
}

// Compares the whole record with a default one that has only its base set, so every field that
// takes part in the equality is checked for its missing-key value.
TEST(StatsRecords, InboundRtpWithBaseOnlyIsAllDefaults) {
  auto in = read_single<InboundRtpStats>(R"([{"type":"inbound-rtp","id":"I1","timestamp":7}])");
  InboundRtpStats expected;
  expected.base = {"I1", 7};
  EXPECT_EQ(in, expected);
  EXPECT_FALSE(in.inbound.power_efficient_decoder);
  EXPECT_EQ(in.inbound.track_identifier, "");
}

TEST(StatsRecords, InboundRtpFieldsTheEnginePollReads) {
  // The ssrc is 2^32 - 1, the top of the unsigned 32-bit range, which a signed 32-bit field would
  // turn into -1. The text also carries localId, a key the remote records use, and the read must
  // still succeed with it.
  auto in = read_single<InboundRtpStats>(R"([{"type":"inbound-rtp","id":"I","timestamp":1,
    "ssrc":4294967295,"kind":"video","transportId":"T","codecId":"C","packetsReceived":10,
    "packetsLost":2,"jitter":0.25,"bytesReceived":123456,"frameWidth":640,"frameHeight":480,
    "framesDecoded":30,"jitterBufferDelay":1.5,"jitterBufferEmittedCount":29,
    "totalSamplesReceived":48000,"concealedSamples":12,"fecSsrc":3,"localId":"ignored",
    "encodingIndex":0}])");
  EXPECT_EQ(in.rtp_stream.ssrc, 4294967295u);
  EXPECT_EQ(in.rtp_stream.kind, "video");
  EXPECT_EQ(in.rtp_stream.codec_id, "C");
  EXPECT_EQ(in.received.packets_lost, 2);
  // 0.25, like 1.5 below, is an exact binary fraction, so comparing doubles with EXPECT_EQ is
  // sound here.
  EXPECT_EQ(in.received.jitter, 0.25);
  EXPECT_EQ(in.inbound.bytes_received, 123456u);
  EXPECT_EQ(in.inbound.frame_width, 640u);
  EXPECT_EQ(in.inbound.frame_height, 480u);
  EXPECT_EQ(in.inbound.frames_decoded, 30u);
  EXPECT_EQ(in.inbound.jitter_buffer_delay, 1.5);
  EXPECT_EQ(in.inbound.jitter_buffer_emitted_count, 29u);
  EXPECT_EQ(in.inbound.total_samples_received, 48000u);
  EXPECT_EQ(in.inbound.concealed_samples, 12u);
  EXPECT_EQ(in.inbound.fec_ssrc, 3u);
}

TEST(StatsRecords, OutboundRtpQualityLimitation) {
  // The text has no id or timestamp, and the record must still read. "cpu" appears twice, first as
  // 0 and then as 3, to fix which of the two is kept.
  auto out = read_single<OutboundRtpStats>(R"([{"type":"outbound-rtp","bytesSent":77,
    "framesEncoded":12,"qualityLimitationDurations":{"none":12.5,"cpu":0,"cpu":3},
    "qualityLimitationReason":"bandwidth","encodingIndex":0,"active":true}])");
  EXPECT_EQ(out.sent.bytes_sent, 77u);
  EXPECT_EQ(out.outbound.frames_encoded, 12u);
  EXPECT_EQ(out.outbound.quality_limitation_reason, QualityLimitationReason::Bandwidth);
  // The later "cpu" wins, and its integer 3 becomes the double 3.0. The extra parentheses keep the
  // macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(out.outbound.quality_limitation_durations, (std::map<std::string, double>{{"none", 12.5}, {"cpu", 3.0}}));
  EXPECT_TRUE(out.outbound.active);

  // An empty object gives an empty map, and a missing reason reads as None, not as an absent
  // value.
  auto bare = read_single<OutboundRtpStats>(R"([{"type":"outbound-rtp","qualityLimitationDurations":{}}])");
  EXPECT_EQ(bare.outbound.quality_limitation_reason, QualityLimitationReason::None);
  EXPECT_TRUE(bare.outbound.quality_limitation_durations.empty());
}

TEST(StatsRecords, RemoteRtpRecords) {
  auto ri = read_single<RemoteInboundRtpStats>(R"([{"type":"remote-inbound-rtp","localId":"O",
    "roundTripTime":0.02,"fractionLost":0.5,"roundTripTimeMeasurements":4,"packetsLost":-1,
    "ssrc":9}])");
  EXPECT_EQ(ri.remote_inbound.local_id, "O");
  EXPECT_EQ(ri.remote_inbound.round_trip_time_measurements, 4u);
  // The loss count is signed: in RTCP it can fall below zero when duplicated packets arrive.
  EXPECT_EQ(ri.received.packets_lost, -1);
  EXPECT_EQ(ri.rtp_stream.ssrc, 9u);

  auto ro = read_single<RemoteOutboundRtpStats>(R"([{"type":"remote-outbound-rtp","localId":"I",
    "remoteTimestamp":1702540800123.5,"reportsSent":3,"bytesSent":100}])");
  // The half must survive. The whole part takes 41 bits, which leaves a double enough of its 53 to
  // hold .5 exactly.
  EXPECT_EQ(ro.remote_outbound.remote_timestamp, 1702540800123.5);
  EXPECT_EQ(ro.remote_outbound.reports_sent, 3u);
  EXPECT_EQ(ro.sent.bytes_sent, 100u);
}

TEST(StatsRecords, CodecIgnoresStreamMembers) {
  // The ssrc belongs to the stream group, which a codec record does not have. Its presence must
  // not make the read fail.
  auto codec = read_single<CodecStats>(R"([{"type":"codec","ssrc":5,"payloadType":111,
    "mimeType":"audio/opus","clockRate":48000,"channels":2,
    "sdpFmtpLine":"minptime=10;useinbandfec=1"}])");
  EXPECT_EQ(codec.codec.payload_type, 111u);
  EXPECT_EQ(codec.codec.mime_type, "audio/opus");
  EXPECT_EQ(codec.codec.channels, 2u);
  EXPECT_EQ(codec.codec.sdp_fmtp_line, "minptime=10;useinbandfec=1");
}

TEST(StatsRecords, MediaSourceFillsTheGroupOfItsKind) {
  // The "kind" value decides which group is filled. The other group must stay equal to a default
  // one, which the last check on each record verifies.
  auto video = read_single<MediaSourceStats>(R"([{"type":"media-source","kind":"video",
    "trackIdentifier":"cam","width":1280,"height":720,"frames":300,"framesPerSecond":30}])");
  EXPECT_EQ(video.source.kind, "video");
  EXPECT_EQ(video.video, (VideoSourceFields{1280, 720, 300, 30.0}));
  EXPECT_EQ(video.audio, AudioSourceFields{});

  auto audio = read_single<MediaSourceStats>(R"([{"type":"media-source","kind":"audio",
    "audioLevel":0.5,"totalAudioEnergy":1,"totalSamplesDuration":2,"echoReturnLoss":-100,
    "echoReturnLossEnhancement":3}])");
  EXPECT_EQ(audio.audio.audio_level, 0.5);
  // An integer in the text is accepted for a double field, negative values included.
  EXPECT_EQ(audio.audio.echo_return_loss, -100.0);
  // This and the next three keys are absent from the text, so each field must hold its zero.
  EXPECT_EQ(audio.audio.dropped_samples_duration, 0.0);
  EXPECT_EQ(audio.audio.dropped_samples_events, 0u);
  EXPECT_EQ(audio.audio.total_capture_delay, 0.0);
  EXPECT_EQ(audio.audio.total_samples_captured, 0u);
  EXPECT_EQ(audio.video, VideoSourceFields{});
}

TEST(StatsRecords, PlayoutPeerConnectionDataChannelCertificateStream) {
  auto playout = read_single<MediaPlayoutStats>(R"([{"type":"media-playout","kind":"audio",
    "synthesizedSamplesEvents":2,"totalSamplesCount":480}])");
  EXPECT_EQ(playout.playout.kind, "audio");
  EXPECT_EQ(playout.playout.synthesized_samples_events, 2u);
  EXPECT_EQ(playout.playout.total_samples_count, 480u);

  auto pc =
      read_single<PeerConnectionStats>(R"([{"type":"peer-connection","dataChannelsOpened":1,"dataChannelsClosed":0}])");
  EXPECT_EQ(pc.peer_connection.data_channels_opened, 1u);

  // The identifier must be signed to hold -1, while messagesSent is 2^32 - 1 and needs the full
  // unsigned 32-bit range.
  auto dc = read_single<DataChannelStats>(R"([{"type":"data-channel","label":"chat",
    "protocol":"","dataChannelIdentifier":-1,"state":"open","messagesSent":4294967295,
    "bytesReceived":8}])");
  EXPECT_EQ(dc.data_channel.label, "chat");
  EXPECT_EQ(dc.data_channel.data_channel_identifier, -1);
  EXPECT_EQ(dc.data_channel.state, DataChannelState::Open);
  EXPECT_EQ(dc.data_channel.messages_sent, 4294967295u);
  // A missing state stays empty instead of becoming one of the real states, so a reader of the
  // record can tell that it was not reported.
  EXPECT_EQ(read_single<DataChannelStats>(R"([{"type":"data-channel"}])").data_channel.state, std::nullopt);

  auto cert = read_single<CertificateStats>(R"([{"type":"certificate","fingerprint":"AB:CD",
    "fingerprintAlgorithm":"sha-256","base64Certificate":"MIIB","issuerCertificateId":""}])");
  EXPECT_EQ(cert.certificate.fingerprint_algorithm, "sha-256");

  // The trackIds array is there to show that a list among the members does not stop the record
  // from being read.
  auto stream = read_single<StreamStats>(
      R"([{"type":"stream","id":"S1","timestamp":99,"streamIdentifier":"s","trackIds":["a"]}])");
  EXPECT_EQ(stream.base, (BaseFields{"S1", 99}));
  EXPECT_EQ(stream.stream.stream_identifier, "s");
}

// Missing roles and missing states are shown differently: a role has an Unknown value of its own,
// while a state is an empty optional.
TEST(StatsRecords, TransportRolesAndStates) {
  auto bare = read_single<TransportStats>(R"([{"type":"transport"}])");
  EXPECT_EQ(bare.transport.ice_role, IceRole::Unknown);
  EXPECT_EQ(bare.transport.dtls_role, DtlsRole::Unknown);
  EXPECT_EQ(bare.transport.dtls_state, std::nullopt);
  EXPECT_EQ(bare.transport.ice_state, std::nullopt);

  auto t = read_single<TransportStats>(R"([{"type":"transport","iceRole":"controlled",
    "dtlsRole":"server","dtlsState":"connected","iceState":"completed","bytesReceived":5,
    "selectedCandidatePairChanges":1,"srtpCipher":"AES_CM_128_HMAC_SHA1_80"}])");
  EXPECT_EQ(t.transport.ice_role, IceRole::Controlled);
  EXPECT_EQ(t.transport.dtls_role, DtlsRole::Server);
  EXPECT_EQ(t.transport.dtls_state, DtlsTransportState::Connected);
  EXPECT_EQ(t.transport.ice_state, IceTransportState::Completed);
  EXPECT_EQ(t.transport.srtp_cipher, "AES_CM_128_HMAC_SHA1_80");
}

TEST(StatsRecords, CandidatePair) {
  auto bare = read_single<CandidatePairStats>(R"([{"type":"candidate-pair"}])");
  EXPECT_FALSE(bare.pair.nominated);
  EXPECT_EQ(bare.pair.state, std::nullopt);

  // The priority is larger than 2^53, so a double could not hold every integer of its size. It
  // must read without an error, as must the extra "writable" member.
  auto p = read_single<CandidatePairStats>(R"([{"type":"candidate-pair","nominated":true,
    "state":"in-progress","currentRoundTripTime":1,"packetsDiscardedOnSend":2,
    "priority":9115005270407354366,"writable":true}])");
  EXPECT_TRUE(p.pair.nominated);
  EXPECT_EQ(p.pair.state, CandidatePairState::InProgress);
  EXPECT_EQ(p.pair.current_round_trip_time, 1.0);
  EXPECT_EQ(p.pair.packets_discarded_on_send, 2u);
}

TEST(StatsRecords, Candidates) {
  // The port is signed and keeps -1 as given. The priority still fits a signed 32-bit integer,
  // whose limit is 2147483647.
  auto c = read_single<LocalCandidateStats>(R"([{"type":"local-candidate","port":-1,
    "priority":2130706431,"candidateType":"host","protocol":"udp","relayProtocol":"tls",
    "tcpType":"so","address":"127.0.0.1","isRemote":false,"ip":"127.0.0.1"}])");
  EXPECT_EQ(c.candidate.port, -1);
  EXPECT_EQ(c.candidate.priority, 2130706431);
  EXPECT_EQ(c.candidate.candidate_type, IceCandidateType::Host);
  EXPECT_EQ(c.candidate.relay_protocol, IceServerTransportProtocol::Tls);
  EXPECT_EQ(c.candidate.tcp_type, IceTcpCandidateType::So);
  EXPECT_EQ(c.candidate.network_type, std::nullopt);
  EXPECT_EQ(c.candidate.related_address, "");

  // The network type tells an empty string from no value: "" gives an optional holding an empty
  // string, while null gives an empty optional, as the missing key did above. A missing related
  // address is a plain empty string instead.
  auto r = read_single<RemoteCandidateStats>(R"([{"type":"remote-candidate","networkType":""}])");
  EXPECT_EQ(r.candidate.network_type, std::optional<std::string>(""));
  auto n = read_single<RemoteCandidateStats>(R"([{"type":"remote-candidate","networkType":null}])");
  EXPECT_EQ(n.candidate.network_type, std::nullopt);
}

// The argument is a record kind's number. A list starts with the base keys and goes on with those
// of the kind's groups.
TEST(StatsRecords, KeyListsFollowTheGroups) {
  auto inbound = stats_record_keys(1);
  // Guards the indexing of the first entries below.
  ASSERT_GE(inbound.size(), 4u);
  EXPECT_EQ(inbound[0], "id");
  EXPECT_EQ(inbound[1], "timestamp");
  EXPECT_EQ(inbound[2], "ssrc");
  // One addend per group, here 62 keys in all. A key added to a group changes its addend, and a
  // shared group changes the sum of each kind that has it.
  EXPECT_EQ(inbound.size(), 2u + 4u + 3u + 53u);
  EXPECT_EQ(stats_record_keys(2).size(), 2u + 4u + 2u + 30u);
  // A media source lists both of its groups, 9 audio and 4 video keys, although one record fills
  // only the group of its kind.
  EXPECT_EQ(stats_record_keys(5).size(), 2u + 2u + 9u + 4u);
  // These two kinds share the same key list.
  EXPECT_EQ(stats_record_keys(11), stats_record_keys(12));
  EXPECT_TRUE(stats_record_keys(15).empty());
}

}  // namespace
}  // namespace vokari::stats
