// The report JSON the binding writes from the library's statistics objects, compared with
// the library's own ToJson, and the model's keys compared with what this library writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "media/stats/stats.h"
#include "media/peer/stats_json.h"

// In the model's namespace: its names (DataChannelState, ...) are met before the binding's
// names of the same spelling, whatever the files of this program include first.
namespace vokari::stats {
namespace {

using media::append_stats_json;
using media::stats_report_to_json;

std::vector<RtcStats> read_ok(const std::string& text) {
  auto r = read_stats_report(text);
  EXPECT_TRUE(r.has_value()) << text << "\n -> " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : std::vector<RtcStats>{};
}

std::string json_of(const webrtc::RTCStats& stats) {
  std::string out = "[";
  append_stats_json(stats, out);
  return out + "]";
}

TEST(StatsJson, CraftedLabelDoesNotBreakTheReport) {
  const std::string label = std::string("a\"b\\c") + '\x01' + "\n\x7f" + "\xc3\xa9";
  auto report = webrtc::RTCStatsReport::Create(1);
  auto dc = std::make_unique<webrtc::RTCDataChannelStats>("D1", 1000);
  dc->label = label;
  dc->protocol = std::string("\",\"type\":\"codec");
  dc->state = "open";
  dc->messages_sent = 3;
  report->AddStats(std::move(dc));
  auto codec = std::make_unique<webrtc::RTCCodecStats>("C\"1", 1000);
  codec->sdp_fmtp_line = "x=\"1\"\\";
  report->AddStats(std::move(codec));

  // The report lists its objects by id: "C\"1" before "D1".
  auto list = read_ok(stats_report_to_json(*report));
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<DataChannelStats>(list[1]));
  const auto& dcs = std::get<DataChannelStats>(list[1]);
  EXPECT_EQ(dcs.data_channel.label, label);
  EXPECT_EQ(dcs.data_channel.protocol, "\",\"type\":\"codec");
  EXPECT_EQ(dcs.data_channel.state, DataChannelState::Open);
  EXPECT_EQ(dcs.data_channel.messages_sent, 3u);
  EXPECT_EQ(std::get<CodecStats>(list[0]).base.id, "C\"1");
  EXPECT_EQ(std::get<CodecStats>(list[0]).codec.sdp_fmtp_line, "x=\"1\"\\");

  // The library's own writer leaves these texts unescaped: its report does not read, and
  // reading it fails cleanly. If this starts to pass, the library has begun to escape.
  auto theirs = read_stats_report(report->ToJson());
  ASSERT_FALSE(theirs.has_value()) << "the library now escapes its texts";
  EXPECT_EQ(theirs.error().kind, StatsReadErrorKind::Syntax);
}

TEST(StatsJson, InvalidUtf8IsReplaced) {
  webrtc::RTCDataChannelStats dc("D", 1);
  // A stray continuation byte, a truncated sequence, an encoded surrogate, an overlong form.
  dc.label = std::string(
      "a\x80"
      "b\xe2\x82"
      "c\xed\xa0\x80"
      "d\xc0\xaf"
      "e\xf0\x9f\x98\x80");
  auto list = read_ok(json_of(dc));
  ASSERT_EQ(list.size(), 1u);
  const std::string r = "\xef\xbf\xbd";
  EXPECT_EQ(std::get<DataChannelStats>(list[0]).data_channel.label,
            "a" + r + "b" + r + r + "c" + r + r + r + "d" + r + r + "e\xf0\x9f\x98\x80");
}

TEST(StatsJson, IntegersAreExactAndNonFiniteNumbersAreLeftOut) {
  webrtc::RTCOutboundRTPStreamStats out("O", 1702540800123456);
  out.bytes_sent = std::numeric_limits<std::uint64_t>::max();
  out.header_bytes_sent = 10000000000000001ull;  // written with an exponent by the library
  out.target_bitrate = std::numeric_limits<double>::quiet_NaN();
  out.total_encode_time = std::numeric_limits<double>::infinity();
  out.frames_per_second = 29.97;
  out.quality_limitation_durations = std::map<std::string, double>{{"none", 1.25}, {"cpu", std::nan("")}};
  const std::string text = json_of(out);
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  auto list = read_ok(text);
  ASSERT_EQ(list.size(), 1u);
  const auto& o = std::get<OutboundRtpStats>(list[0]);
  EXPECT_EQ(o.base.timestamp, 1702540800123456);
  EXPECT_EQ(o.sent.bytes_sent, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(o.outbound.header_bytes_sent, 10000000000000001ull);
  EXPECT_EQ(o.outbound.target_bitrate, 0.0);
  EXPECT_EQ(o.outbound.total_encode_time, 0.0);
  EXPECT_EQ(o.outbound.frames_per_second, 29.97);
  EXPECT_EQ(o.outbound.quality_limitation_durations, (std::map<std::string, double>{{"none", 1.25}}));

  // The library's writer loses these integers: its report fails on the exponent form.
  auto theirs = read_stats_report("[" + out.ToJson() + "]");
  EXPECT_FALSE(theirs.has_value());
}

// A text value each member of this library could carry that the model reads as one of its
// enumerations; any other text member gets a plain text.
std::string text_for(std::string_view type, std::string_view name) {
  if (name == "state") return type == "candidate-pair" ? "succeeded" : "open";
  if (name == "dtlsState") return "connected";
  if (name == "iceState") return "checking";
  if (name == "iceRole") return "controlling";
  if (name == "dtlsRole") return "client";
  if (name == "candidateType") return "host";
  if (name == "relayProtocol") return "udp";
  if (name == "tcpType") return "passive";
  if (name == "qualityLimitationReason") return "cpu";
  return "x";
}

// Sets every member of a statistics object to a value of its own kind.
void fill_every_member(webrtc::RTCStats& stats) {
  using M = webrtc::RTCStatsMemberInterface;
  for (const M* cm : stats.Members()) {
    M* m = const_cast<M*>(cm);
    const std::string_view name = m->name();
    switch (m->type()) {
      case M::kBool: static_cast<webrtc::RTCStatsMember<bool>&>(*m) = true; break;
      case M::kInt32: static_cast<webrtc::RTCStatsMember<int32_t>&>(*m) = 7; break;
      case M::kUint32: static_cast<webrtc::RTCStatsMember<uint32_t>&>(*m) = 7; break;
      case M::kInt64: static_cast<webrtc::RTCStatsMember<int64_t>&>(*m) = 7; break;
      case M::kUint64: static_cast<webrtc::RTCStatsMember<uint64_t>&>(*m) = 7; break;
      case M::kDouble: static_cast<webrtc::RTCStatsMember<double>&>(*m) = 0.5; break;
      case M::kString: static_cast<webrtc::RTCStatsMember<std::string>&>(*m) = text_for(stats.type(), name); break;
      case M::kSequenceString:
        static_cast<webrtc::RTCStatsMember<std::vector<std::string>>&>(*m) = std::vector<std::string>{"x"};
        break;
      case M::kMapStringDouble:
        static_cast<webrtc::RTCStatsMember<std::map<std::string, double>>&>(*m) =
            std::map<std::string, double>{{"cpu", 0.5}};
        break;
      case M::kMapStringUint64:
        static_cast<webrtc::RTCStatsMember<std::map<std::string, uint64_t>>&>(*m) =
            std::map<std::string, uint64_t>{{"x", 7}};
        break;
      default: ADD_FAILURE() << "member kind not filled: " << name;
    }
  }
}

// Every statistics object this library can write, fully filled.
std::vector<std::unique_ptr<webrtc::RTCStats>> every_library_object() {
  std::vector<std::unique_ptr<webrtc::RTCStats>> all;
  all.push_back(std::make_unique<webrtc::RTCCodecStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCInboundRTPStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCOutboundRTPStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteInboundRtpStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteOutboundRtpStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCAudioSourceStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCVideoSourceStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCPeerConnectionStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCDataChannelStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCTransportStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCIceCandidatePairStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCLocalIceCandidateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCRemoteIceCandidateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCCertificateStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCMediaStreamStats>("a", 1));
  all.push_back(std::make_unique<webrtc::RTCMediaStreamTrackStats>("a", 1, webrtc::RTCMediaStreamTrackKind::kAudio));
  for (auto& s : all) fill_every_member(*s);
  return all;
}

// Every member the library writes has a kind the model reads: a report holding every
// object with every member set reads in full.
TEST(StatsJson, EveryLibraryMemberReads) {
  auto all = every_library_object();
  std::string text = "[";
  for (const auto& s : all) {
    if (text.size() > 1) text += ',';
    append_stats_json(*s, text);
  }
  text += "]";
  auto list = read_ok(text);
  ASSERT_EQ(list.size(), all.size());
  const auto& out = std::get<OutboundRtpStats>(list[2]);
  EXPECT_EQ(out.outbound.quality_limitation_reason, QualityLimitationReason::Cpu);
  EXPECT_EQ(out.outbound.quality_limitation_durations.at("cpu"), 0.5);
  EXPECT_EQ(std::get<TransportStats>(list[9]).transport.dtls_state, DtlsTransportState::Connected);
  EXPECT_TRUE(std::get<CandidatePairStats>(list[10]).pair.nominated);
}

// The members the model reads that this library never writes; they always read as their
// missing-key values. A newer library that writes one of them changes this list.
TEST(StatsJson, MembersThisLibraryNeverWrites) {
  std::map<std::string, std::set<std::string>> written;  // by "type"
  for (const auto& s : every_library_object()) {
    auto& names = written[s->type()];
    names.insert({"id", "timestamp"});
    for (const auto* m : s->Members()) names.insert(m->name());
  }
  std::map<std::string, std::vector<std::string>> never;
  for (std::size_t t = 0; t < stats_type_texts.size(); ++t) {
    const std::string type(stats_type_texts[t]);
    for (auto key : stats_record_keys(t)) {
      if (!written[type].contains(std::string(key))) never[type].emplace_back(key);
    }
  }
  const std::map<std::string, std::vector<std::string>> expected = {
      {"candidate-pair", {"lastPacketSentTimestamp", "lastPacketReceivedTimestamp"}},
      {"inbound-rtp",
       {"framesRendered", "fecBytesReceived", "playoutId", "powerEfficientDecoder", "retransmittedPacketsReceived",
        "retransmittedBytesReceived", "rtxSsrc", "fecSsrc"}},
      // No media-playout objects at all in this build.
      {"media-playout",
       {"id", "timestamp", "kind", "synthesizedSamplesDuration", "synthesizedSamplesEvents", "totalSamplesDuration",
        "totalPlayoutDelay", "totalSamplesCount"}},
      {"media-source", {"droppedSamplesDuration", "droppedSamplesEvents", "totalCaptureDelay", "totalSamplesCaptured"}},
      {"outbound-rtp", {"rtxSsrc", "powerEfficientEncoder", "scalabilityMode"}},
      {"remote-inbound-rtp", {"packetsReceived"}},
  };
  EXPECT_EQ(never, expected);
  if (never != expected) {
    for (const auto& [type, keys] : never) {
      std::string line = "{\"" + type + "\", {";
      for (const auto& k : keys) line += "\"" + k + "\", ";
      ADD_FAILURE() << line << "}},";
    }
  }
}

}  // namespace
}  // namespace vokari::stats
