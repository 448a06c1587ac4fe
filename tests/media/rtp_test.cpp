/*
 * Checks the conversions between the binding's RTP types and the media library's, in both
 * directions. Codec capabilities go from native to binding and back, which joins the library's
 * parameter map into one text line and splits it again. Full RTP parameters go the other way
 * round, from binding to native and back, and must compare equal at the end. Everything runs on
 * plain structs, with no connection or factory. A compile-time check also holds the connection's
 * send ceiling under a fixed limit.
 */
#include "media/peer/rtp.h"
#include "media/factory/native.h"
#include "media/peer/peer_connection_rtp.h"

#include <gtest/gtest.h>

namespace vokari::media {
namespace {

// The pacer sends at up to 2.5 times the estimate; the library's video report interval,
// 360000 / (send rate in kbit/s) ms, must not round to zero below the ceiling.
static_assert(kConnectionSendCeiling * 5 / 2 < 180'000'000);

TEST(RtpConversions, FormatParameterLinesBothWays) {
  webrtc::RtpCapabilities native;
  webrtc::RtpCodecCapability opus;
  opus.kind = cricket::MEDIA_TYPE_AUDIO;
  opus.name = "opus";
  opus.clock_rate = 48000;
  opus.num_channels = 2;
  // The map is ordered by key, so the joined line lists minptime before useinbandfec whatever
  // order they are written in here.
  opus.parameters = {{"minptime", "10"}, {"useinbandfec", "1"}};
  webrtc::RtpCodecCapability red;
  red.kind = cricket::MEDIA_TYPE_AUDIO;
  red.name = "telephone-event";
  // An empty key marks a bare value: the line becomes "0-15", with no equals sign in front.
  red.parameters = {{"", "0-15"}};
  webrtc::RtpCodecCapability vp8;
  vp8.kind = cricket::MEDIA_TYPE_VIDEO;
  vp8.name = "VP8";
  native.codecs = {opus, red, vp8};
  webrtc::RtpHeaderExtensionCapability ext;
  ext.uri = "urn:ietf:params:rtp-hdrext:sdes:mid";
  ext.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  native.header_extensions = {ext};

  RtpCapabilities caps = rtp_capabilities_from_native(native);
  // Stops the test here on a wrong count, since the checks below index up to codecs[2].
  ASSERT_EQ(caps.codecs.size(), 3u);
  EXPECT_EQ(caps.codecs[0].mime_type, "audio/opus");
  EXPECT_EQ(caps.codecs[0].clock_rate, 48000);
  EXPECT_EQ(caps.codecs[0].channels, 2);
  EXPECT_EQ(caps.codecs[0].sdp_fmtp_line, "minptime=10;useinbandfec=1");
  EXPECT_EQ(caps.codecs[1].sdp_fmtp_line, "0-15");
  // A codec without parameters gets no line at all, which is distinct from an empty line.
  EXPECT_FALSE(caps.codecs[2].sdp_fmtp_line.has_value());
  EXPECT_EQ(caps.header_extensions[0].direction, RtpTransceiverDirection::RecvOnly);

  webrtc::RtpCodecCapability back = rtp_codec_capability_to_native(caps.codecs[1]);
  EXPECT_EQ(back.kind, cricket::MEDIA_TYPE_AUDIO);
  EXPECT_EQ(back.name, "telephone-event");
  EXPECT_EQ(back.parameters, (std::map<std::string, std::string>{{"", "0-15"}}));
  EXPECT_FALSE(back.preferred_payload_type.has_value());
  back = rtp_codec_capability_to_native(caps.codecs[0]);
  EXPECT_EQ(back.parameters, opus.parameters);

  // An empty first piece keeps its separator, and the line reads back to the same pairs.
  webrtc::RtpCodecCapability empty_first;
  empty_first.kind = cricket::MEDIA_TYPE_AUDIO;
  empty_first.name = "opus";
  empty_first.parameters = {{"", ""}, {"minptime", "10"}};
  webrtc::RtpCapabilities with_empty;
  with_empty.codecs = {empty_first};
  RtpCapabilities read_back = rtp_capabilities_from_native(with_empty);
  EXPECT_EQ(read_back.codecs[0].sdp_fmtp_line, ";minptime=10");
  EXPECT_EQ(rtp_codec_capability_to_native(read_back.codecs[0]).parameters, empty_first.parameters);

  // Three pieces around the equals signs do not make a key and value, so only the first piece,
  // "a", is kept, under the empty key.
  RtpCodecCapability odd{"video/VP8", std::nullopt, std::nullopt, "a=b=c"};
  EXPECT_EQ(rtp_codec_capability_to_native(odd).parameters, (std::map<std::string, std::string>{{"", "a"}}));
  // An empty line still counts as one empty piece, so it gives one pair of empty texts and not an
  // empty map.
  RtpCodecCapability empty{"video/VP8", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(rtp_codec_capability_to_native(empty).parameters, (std::map<std::string, std::string>{{"", ""}}));
}

// A bad kind ends the process instead of returning an error, so the call runs in a death test's
// child process and the message is matched there.
TEST(RtpConversionsDeathTest, MimeTypeOfNoKnownKindStops) {
  EXPECT_DEATH(rtp_codec_capability_to_native({"text/plain", {}, {}, {}}), "invalid media type");
}

TEST(RtpConversions, ParametersRoundTripAndFixedEncodingValues) {
  RtpParameters p;
  p.transaction_id = "t1";
  p.mid = "0";
  p.codecs.push_back({"video/VP8", "VP8", 1, 96, 90000, std::nullopt, 5, 7, {{2, 0}, {1, std::nullopt}}, {{"x", "1"}}});
  p.header_extensions.push_back({"urn:x", 3, true});
  p.encodings.push_back({"f", false, 500000, 30.0, 2.0, "L1T3", Priority::High, 1234, true});
  p.rtcp = {"nombre", 99, true, true, false};
  p.degradation_preference = 2;
  webrtc::RtpParameters native = rtp_parameters_to_native(p);
  // The priority set above is High, yet the native bitrate priority stays at 1.0.
  EXPECT_EQ(native.encodings[0].bitrate_priority, 1.0);
  EXPECT_FALSE(native.encodings[0].adaptive_ptime);
  EXPECT_FALSE(native.encodings[0].min_bitrate_bps.has_value());
  RtpParameters back = rtp_parameters_from_native(native);
  EXPECT_EQ(back, p);

  // A bitrate above 32 bits keeps its low 32 bits on the way in.
  RtpEncodingParameters big;
  // 4294967296 + 5 does not fit the native 32-bit field; dropping the high half leaves 5, with no
  // error reported.
  big.max_bitrate = (int64_t{1} << 32) + 5;
  EXPECT_EQ(rtp_encoding_to_native(big).max_bitrate_bps, 5);
}

}  // namespace
}  // namespace vokari::media
