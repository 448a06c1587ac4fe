// Reports recorded from a loopback call (tests/media/stats_live_test.cpp with
// VOKARI_STATS_CAPTURE_DIR set): Opus audio with VP8 or H.264 video, the sender's and the
// receiver's report of each stream, and a whole connection's report with a crafted
// data-channel label. Each exists twice: as the binding writes it, and as the library's
// own ToJson wrote the same report ("library_tojson_" files).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "media/stats/stats.h"
#include "tests/support/build_paths.h"
#include "tests/support/all_of.h"

namespace vokari::stats {
namespace {

using testkit::all_of;

// Looked up through build_path when the program starts, so the folder is not compiled into this
// unit.
const std::filesystem::path kData = VOKARI_STATS_DATA_DIR;

// Binary mode hands the reader the recorded bytes unchanged. A file that cannot be opened is
// reported under its name and gives an empty text. The check is an EXPECT because a gtest ASSERT
// needs a function that returns void.
std::string load(const std::string& name) {
  std::ifstream in(kData / (name + ".json"), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads the file with the reader under test, then parses the same text with nlohmann::json as an
// independent check on the number and order of the records. A text that does not read is reported
// and gives an empty list, so the caller's later checks fail as well instead of crashing.
std::vector<RtcStats> read_file(const std::string& name) {
  const std::string text = load(name);
  auto r = read_stats_report(text);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().to_string());
  if (!r) return {};
  // One record per element, in report order.
  const auto elements = nlohmann::json::parse(text);
  EXPECT_EQ(r->size(), elements.size()) << name;
  // Bounded by the shorter list, so a count mismatch, already reported above, cannot index past
  // the end of either.
  for (std::size_t i = 0; i < std::min(r->size(), elements.size()); ++i) {
    // Ties each record's variant alternative to the "type" string at the same position, which
    // catches a record that was read as another kind or moved. An element without "type" makes
    // at() throw, which gtest reports as a failure.
    EXPECT_EQ(stats_type_of((*r)[i]), elements[i].at("type").get<std::string>()) << name << " " << i;
  }
  return std::move(*r);
}

// Gives the first match, or a default R when there is none. The wrong count is recorded as a
// failure either way, so callers can use the result without checking it.
template <class R>
R only(const std::vector<RtcStats>& list, const std::string& name) {
  auto all = all_of<R>(list);
  EXPECT_EQ(all.size(), 1u) << name;
  return all.empty() ? R{} : all.front();
}

// What every sender's and receiver's report holds besides its stream.
void expect_connection_records(const std::vector<RtcStats>& list, const std::string& name) {
  auto pairs = all_of<CandidatePairStats>(list);
  // ASSERT because pairs[0] is indexed below. It leaves only this helper; the calling test carries
  // on with its own checks.
  ASSERT_EQ(pairs.size(), 1u) << name;
  EXPECT_TRUE(pairs[0].pair.nominated) << name;
  EXPECT_EQ(pairs[0].pair.state, CandidatePairState::Succeeded) << name;
  EXPECT_GT(pairs[0].pair.bytes_sent, 0u) << name;
  auto transport = only<TransportStats>(list, name);
  // The records refer to each other by id: the pair names its transport and both candidates, and
  // the transport names the pair back as the selected one.
  EXPECT_EQ(transport.base.id, pairs[0].pair.transport_id) << name;
  EXPECT_EQ(transport.transport.selected_candidate_pair_id, pairs[0].base.id) << name;
  EXPECT_EQ(transport.transport.dtls_state, DtlsTransportState::Connected) << name;
  EXPECT_NE(transport.transport.ice_role, IceRole::Unknown) << name;
  EXPECT_NE(transport.transport.dtls_role, DtlsRole::Unknown) << name;
  EXPECT_FALSE(transport.transport.srtp_cipher.empty()) << name;
  auto local = only<LocalCandidateStats>(list, name);
  EXPECT_EQ(local.base.id, pairs[0].pair.local_candidate_id) << name;
  // Either loopback family is accepted, since the recording may have used IPv4 or IPv6.
  EXPECT_TRUE(local.candidate.address == "127.0.0.1" || local.candidate.address == "::1") << name;
  EXPECT_EQ(local.candidate.candidate_type, IceCandidateType::Host) << name;
  EXPECT_GT(local.candidate.port, 0) << name;
  EXPECT_EQ(only<RemoteCandidateStats>(list, name).base.id, pairs[0].pair.remote_candidate_id);
  auto certificates = all_of<CertificateStats>(list);
  ASSERT_EQ(certificates.size(), 2u) << name;
  EXPECT_EQ(certificates[0].certificate.fingerprint_algorithm, "sha-256") << name;
  EXPECT_EQ(all_of<Track>(list).size(), 1u) << name;
}

// Follows a stream's codec id to the codec record that carries it. When no record matches, the
// empty result fails the caller's comparison with a real MIME type.
std::string codec_mime(const std::vector<RtcStats>& list, const std::string& codec_id) {
  for (const auto& c : all_of<CodecStats>(list)) {
    if (c.base.id == codec_id) return c.codec.mime_type;
  }
  return "";
}

// The parameter is the prefix of the recording's file names and the MIME type its video streams
// must have: "opus_vp8" leads to opus_vp8_video_sender.json and its siblings, with "video/VP8".
class Recorded : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

// The sender's and receiver's reports of one call, with the fields the call engine's
// statistics poll reads.
TEST_P(Recorded, SenderAndReceiverReports) {
  const auto& [call, video_mime] = GetParam();

  const std::string vs = call + "_video_sender";
  auto video_sender = read_file(vs);
  expect_connection_records(video_sender, vs);
  auto out = only<OutboundRtpStats>(video_sender, vs);
  EXPECT_EQ(out.rtp_stream.kind, "video");
  // Counters that depend on how the call ran are checked as above zero, not by exact value. That
  // also shows the key was read, where a zero could be a missing key's value.
  EXPECT_GT(out.sent.bytes_sent, 0u);
  EXPECT_GT(out.outbound.frames_encoded, 0u);
  EXPECT_EQ(out.outbound.frame_width, 320u);
  EXPECT_TRUE(out.outbound.active);
  EXPECT_EQ(codec_mime(video_sender, out.rtp_stream.codec_id), video_mime);
  auto remote_in = only<RemoteInboundRtpStats>(video_sender, vs);
  // The remote-inbound record is the far end's account of this stream, so its local id must lead
  // back to the outbound record.
  EXPECT_EQ(remote_in.remote_inbound.local_id, out.base.id);
  auto source = only<MediaSourceStats>(video_sender, vs);
  EXPECT_EQ(source.base.id, out.outbound.media_source_id);
  EXPECT_EQ(source.source.kind, "video");
  EXPECT_GT(source.video.frames, 0u);
  EXPECT_GT(source.video.frames_per_second, 0.0);
  // A video source leaves the audio group at its defaults.
  EXPECT_EQ(source.audio, AudioSourceFields{});

  const std::string as = call + "_audio_sender";
  auto audio_sender = read_file(as);
  expect_connection_records(audio_sender, as);
  auto aout = only<OutboundRtpStats>(audio_sender, as);
  EXPECT_EQ(aout.rtp_stream.kind, "audio");
  EXPECT_GT(aout.sent.bytes_sent, 0u);
  EXPECT_EQ(codec_mime(audio_sender, aout.rtp_stream.codec_id), "audio/opus");
  EXPECT_EQ(only<MediaSourceStats>(audio_sender, as).source.kind, "audio");
  EXPECT_EQ(only<RemoteInboundRtpStats>(audio_sender, as).remote_inbound.local_id, aout.base.id);

  const std::string vr = call + "_video_receiver";
  auto video_receiver = read_file(vr);
  expect_connection_records(video_receiver, vr);
  auto in = only<InboundRtpStats>(video_receiver, vr);
  EXPECT_EQ(in.rtp_stream.kind, "video");
  EXPECT_GT(in.inbound.bytes_received, 0u);
  EXPECT_EQ(in.received.packets_lost, 0);
  EXPECT_EQ(in.inbound.frame_width, 320u);
  EXPECT_EQ(in.inbound.frame_height, 240u);
  EXPECT_GT(in.inbound.frames_decoded, 0u);
  EXPECT_GT(in.inbound.jitter_buffer_delay, 0.0);
  EXPECT_GT(in.inbound.jitter_buffer_emitted_count, 0u);
  EXPECT_FALSE(in.inbound.decoder_implementation.empty());
  EXPECT_EQ(codec_mime(video_receiver, in.rtp_stream.codec_id), video_mime);

  const std::string ar = call + "_audio_receiver";
  auto audio_receiver = read_file(ar);
  expect_connection_records(audio_receiver, ar);
  auto ain = only<InboundRtpStats>(audio_receiver, ar);
  EXPECT_EQ(ain.rtp_stream.kind, "audio");
  EXPECT_GT(ain.inbound.total_samples_received, 0u);
  EXPECT_GT(ain.inbound.concealed_samples, 0u);
  EXPECT_GT(ain.inbound.jitter_buffer_emitted_count, 0u);
  EXPECT_EQ(codec_mime(audio_receiver, ain.rtp_stream.codec_id), "audio/opus");
  auto remote_out = only<RemoteOutboundRtpStats>(audio_receiver, ar);
  // The two records name each other, so the link is checked from both sides.
  EXPECT_EQ(remote_out.remote_outbound.local_id, ain.base.id);
  EXPECT_EQ(ain.inbound.remote_id, remote_out.base.id);
  EXPECT_GE(remote_out.remote_outbound.reports_sent, 1u);
}

// The library's own ToJson of the same reports reads too, to the same records (the
// members no record reads, and the last digit of some doubles, may differ).
TEST_P(Recorded, LibraryOwnTextReadsToTheSameRecords) {
  const auto& [call, video_mime] = GetParam();
  for (const char* part : {"_video_sender", "_audio_sender", "_video_receiver", "_audio_receiver"}) {
    const std::string name = call + part;
    auto ours = read_file(name);
    // Goes through read_file too, so the library's text gets the same count and type checks as the
    // binding's.
    auto theirs = read_file("library_tojson_" + name);
    // Must stop here on a mismatch, because the loop indexes both lists by the size of the first.
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      EXPECT_EQ(ours[i].index(), theirs[i].index()) << name << " " << i;
      const auto* a = std::get_if<InboundRtpStats>(&ours[i]);
      const auto* b = std::get_if<InboundRtpStats>(&theirs[i]);
      // Both pointers are set only when both records are inbound streams. A difference in kind has
      // already been reported by the index comparison.
      if (a && b) {
        EXPECT_EQ(a->inbound.bytes_received, b->inbound.bytes_received);
        EXPECT_EQ(a->inbound.frames_decoded, b->inbound.frames_decoded);
        // Integers must match exactly, but this double gets a tolerance for its last printed
        // digit.
        EXPECT_NEAR(a->inbound.jitter_buffer_delay, b->inbound.jitter_buffer_delay, 1e-9);
      }
      // These records are compared whole, so fields that no other check here names are covered
      // too.
      if (std::holds_alternative<CodecStats>(ours[i]) || std::holds_alternative<TransportStats>(ours[i])) {
        EXPECT_EQ(ours[i], theirs[i]) << name;
      }
    }
  }
}

// A new row needs eight recordings: four reports, each in both texts. The first string also
// becomes the test's name suffix, where gtest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Calls, Recorded,
                         ::testing::Values(std::pair{std::string("opus_vp8"), std::string("video/VP8")},
                                           std::pair{std::string("opus_h264"), std::string("video/H264")}),
                         [](const auto& info) { return info.param.first; });

// A whole connection's report, whose data channel carries a label with a quotation mark,
// a backslash and a control character.
TEST(RecordedConnection, CraftedLabelReadsFromTheBindingsText) {
  const std::string name = "peer_connection_crafted_label";
  auto list = read_file(name);
  auto channel = only<DataChannelStats>(list, name);
  // The space after \x01 matters: a hex escape takes every hex digit that follows, so "\x01end"
  // would swallow the "e" as part of the character's code.
  EXPECT_EQ(channel.data_channel.label, "chat \"quoted\" back\\slash \x01 end");
  EXPECT_EQ(channel.data_channel.state, DataChannelState::Open);
  EXPECT_EQ(only<PeerConnectionStats>(list, name).peer_connection.data_channels_opened, 1u);
  EXPECT_FALSE(only<StreamStats>(list, name).stream.stream_identifier.empty());
  // This report covers the whole connection, with two streams being sent, so these kinds are
  // counted with all_of; only() would fail on the second record.
  EXPECT_EQ(all_of<OutboundRtpStats>(list).size(), 2u);
  EXPECT_EQ(all_of<MediaSourceStats>(list).size(), 2u);
  EXPECT_EQ(all_of<Track>(list).size(), 2u);
  EXPECT_EQ(all_of<CodecStats>(list).size(), 2u);

  // The library's own text of the same report breaks on the label.
  auto theirs = read_stats_report(load("library_tojson_" + name));
  // The text is loaded directly because read_file would record the expected failure as an error.
  // The ASSERT keeps error() from being called on a successful result.
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().kind, StatsReadErrorKind::Syntax);
}

}  // namespace
}  // namespace vokari::stats
