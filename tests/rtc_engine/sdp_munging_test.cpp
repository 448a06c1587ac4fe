// The SDP rewrites on descriptions captured from two peer connections of the binding
// (data/, made by capture_sdp) and on small hand-made texts for the edge cases, plus the
// start-bitrate rule and the dumps.
#include "rtc_engine/sdp_munging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/peer/session_description.h"
#include "tests/support/build_paths.h"
#include "tests/support/run_folder.h"

namespace vokari::rtc_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Feeds SDP texts through the rewrite functions and checks the results, either against a full
// expected text or by counting exact line fragments; rewritten captures must also parse again. The
// hand-made cases are tables of input and output, so a new edge case is one more row. The start
// bitrate is checked separately as a calculation from target, track kind and setup time. The dump
// tests share a scratch directory and the process-wide VOKARI_SDP_DIR variable, so they must not
// run in parallel threads with other code that reads or sets it.
std::string read_file(const fs::path& path) {
  // Binary mode prevents line-end translation, which would blur the LF and CRLF cases. A file that
  // cannot be opened yields an empty string, which fixture reports as a failure.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(std::string_view name) {
  const std::string text = read_file(fs::path(VOKARI_RTC_DATA) / name);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void. The test therefore goes on with the empty text.
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// Counts matches that do not overlap, because the search resumes after the whole match. Two
// adjacent lines that share one separator therefore count once when `what` has the separator at
// both ends. `what` must not be empty, or the search would never advance.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Every line break of `text` is `sep`.
bool only_separator(std::string_view text, std::string_view sep) {
  // With CRLF, each line feed has to belong to a \r\n pair: "a\r\nb\n" has two line feeds but one
  // pair and fails. With LF, a single \r anywhere is enough to fail.
  const std::size_t lf = count(text, "\n");
  return sep == "\n" ? text.find('\r') == std::string_view::npos : count(text, "\r\n") == lf;
}

TEST(SdpRewrites, CapturedDescriptionsKeepTheirSeparatorAndStillParse) {
  struct Case {
    std::string name;
    media::SdpType type;
    std::string sep;
  };
  const Case cases[] = {{"offer_lf.sdp", media::SdpType::Offer, "\n"},
                        {"offer_crlf.sdp", media::SdpType::Offer, "\r\n"},
                        {"answer_lf.sdp", media::SdpType::Answer, "\n"},
                        {"answer_crlf.sdp", media::SdpType::Answer, "\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sdp = fixture(c.name);
    const std::string& sep = c.sep;
    const std::string recvonly = munge_inactive_to_recvonly(sdp);
    const std::string stereo = munge_opus_stereo(sdp);
    const std::string nack = strip_opus_nack(sdp);
    const std::string bitrate = munge_start_bitrate(sdp, 650);

    // What each rewrite does to the two Opus sections and the inactive ones.
    EXPECT_EQ(count(recvonly, sep + "a=inactive" + sep), 0u);
    // Each inactive line must turn into a recvonly line, not vanish, so the new count is the sum
    // of both old counts.
    EXPECT_EQ(count(recvonly, sep + "a=recvonly" + sep),
              count(sdp, sep + "a=inactive" + sep) + count(sdp, sep + "a=recvonly" + sep));
    // A separator at both ends makes this match a whole line, so a parameter added after stereo=1
    // would also be noticed.
    EXPECT_EQ(count(stereo, sep + "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1" + sep), 2u);
    EXPECT_EQ(count(nack, "a=rtcp-fb:111 nack" + sep), 0u);
    EXPECT_EQ(count(nack, "a=rtcp-fb:111 transport-cc" + sep), count(sdp, "a=rtcp-fb:111 transport-cc" + sep));
    // The number of lines ending in " nack" may fall only by the Opus ones, which shows that video
    // keeps its NACK feedback.
    EXPECT_EQ(count(nack, " nack" + sep), count(sdp, " nack" + sep) - count(sdp, "a=rtcp-fb:111 nack" + sep));
    // VP8 gets an fmtp line of its own directly below its rtpmap line, whereas the H264 check that
    // follows expects the value appended to existing parameters.
    EXPECT_EQ(count(bitrate, sep + "a=rtpmap:96 VP8/90000" + sep + "a=fmtp:96 x-google-start-bitrate=650" + sep), 1u);
    EXPECT_EQ(count(bitrate, sep +
                                 "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;"
                                 "x-google-start-bitrate=650" +
                                 sep),
              1u);
    EXPECT_EQ(count(bitrate, "x-google-start-bitrate=650" + sep), 9u);  // 1 VP8, 6 H264, 2 VP9 types
    EXPECT_EQ(count(bitrate, sep + "a=fmtp:98 profile-id=0;x-google-start-bitrate=650" + sep), 1u);
    EXPECT_EQ(count(bitrate, "a=fmtp:97 apt=96" + sep), 1u);  // rtx untouched

    // Loops over pointers so that the four texts are not copied into the list. Each is parsed as
    // the type it was captured as, offer or answer.
    for (const std::string* text : {&recvonly, &stereo, &nack, &bitrate}) {
      EXPECT_TRUE(only_separator(*text, sep));
      EXPECT_TRUE(text->ends_with(sep));
      const auto parsed = media::session_description_parse(*text, c.type);
      EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : media::to_string(parsed.error()));
    }
    // Running them again changes nothing.
    EXPECT_EQ(munge_opus_stereo(stereo), stereo);
    EXPECT_EQ(strip_opus_nack(nack), nack);
    EXPECT_EQ(munge_inactive_to_recvonly(recvonly), recvonly);
  }
}

struct TextCase {
  std::string_view what;
  std::string input;
  std::string expected;
};

TEST(SdpRewrites, InactiveBecomesRecvonlyOnlyInsideRtpSections) {
  // The first row has the same line three times and only the one under m=audio changes: rewriting
  // is off before the first m= line, on for an RTP protocol and off again at the data channel. In
  // the second row the whole line is replaced, so the blanks around it go too.
  const TextCase cases[] = {
      {"session part and data channel stay",
       "v=0\na=inactive\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=inactive\nm=application 9 UDP/DTLS/SCTP "
       "webrtc-datachannel\na=inactive\n",
       "v=0\na=inactive\nm=audio 9 UDP/TLS/RTP/SAVPF 111\na=recvonly\nm=application 9 UDP/DTLS/SCTP "
       "webrtc-datachannel\na=inactive\n"},
      {"the test is on the trimmed line", "m=video 9 RTP/AVP 96\r\n  a=inactive \r\n",
       "m=video 9 RTP/AVP 96\r\na=recvonly\r\n"},
      {"a bare \"m=\" ends the RTP section, a lone \"m\" does not",
       "m=video 9 RTP/AVP 96\nm\na=inactive\nm=\na=inactive\n",
       "m=video 9 RTP/AVP 96\nm\na=recvonly\nm=\na=inactive\n"},
      {"a missing final separator is added", "m=audio 9 RTP/AVP 0\na=inactive", "m=audio 9 RTP/AVP 0\na=recvonly\n"},
      {"other directions stay", "m=audio 9 RTP/AVP 0\na=sendonly\na=inactive-ish\n",
       "m=audio 9 RTP/AVP 0\na=sendonly\na=inactive-ish\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_inactive_to_recvonly(c.input), c.expected) << c.what;
}

TEST(SdpRewrites, StereoOnLowerCaseOpusFmtpLinesWithoutAStereoParameter) {
  // An fmtp line is tied to Opus through the payload number on the rtpmap line, and the blank
  // after the number is part of the match, so 1111 is not taken for 111. In the row with two
  // payload types only 109 has an fmtp line; none is created for 111.
  const TextCase cases[] = {
      {"appended", "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;useinbandfec=1\n",
       "a=rtpmap:111 opus/48000/2\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1\n"},
      {"sprop-stereo counts as a stereo parameter", "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n",
       "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n"},
      {"capitals are not Opus here", "a=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10\n",
       "a=rtpmap:111 OPUS/48000/2\na=fmtp:111 minptime=10\n"},
      {"the fmtp prefix is matched on the untrimmed line, with its blank",
       "a=rtpmap:111 opus/48000/2\n a=fmtp:111 minptime=10\na=fmtp:1111 x=1\na=fmtp:111;x=1\n",
       "a=rtpmap:111 opus/48000/2\n a=fmtp:111 minptime=10\na=fmtp:1111 x=1\na=fmtp:111;x=1\n"},
      {"two Opus payload types", "a=rtpmap:111 opus/48000/2\na=rtpmap:109 opus/48000\na=fmtp:109 a=1\n",
       "a=rtpmap:111 opus/48000/2\na=rtpmap:109 opus/48000\na=fmtp:109 a=1;stereo=1\n"},
      {"no Opus: the input as it is, no separator added", "a=rtpmap:0 PCMU/8000", "a=rtpmap:0 PCMU/8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_opus_stereo(c.input), c.expected) << c.what;
}

TEST(SdpRewrites, AudioNackLinesGoOtherFeedbackStays) {
  // Unlike the stereo rewrite, this one accepts any letter case and trims the line first. The
  // payload types must be known before lines are removed, since a nack line can come before its
  // rtpmap line. The whole line has to match, which is why "nack pli" and payload type 1111 stay.
  const TextCase cases[] = {
      {"removed for Opus in any letter case, the lines around kept",
       "a=rtpmap:111 OPUS/48000/2\r\na=rtcp-fb:111 nack\r\na=fmtp:111 minptime=10\r\n",
       "a=rtpmap:111 OPUS/48000/2\r\na=fmtp:111 minptime=10\r\n"},
      {"in every section, also before the rtpmap line, and with blanks around",
       "m=audio 9 RTP/AVP 111\na=rtcp-fb:111 nack\na=rtpmap:111 opus/48000/2\nm=audio 9 RTP/AVP 111\n a=rtcp-fb:111 "
       "nack \n",
       "m=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\nm=audio 9 RTP/AVP 111\n"},
      {"two Opus payload types",
       "a=rtpmap:111 opus/48000/2\na=rtpmap:63 opus/48000\na=rtcp-fb:63 nack\na=rtcp-fb:111 nack\n",
       "a=rtpmap:111 opus/48000/2\na=rtpmap:63 opus/48000\n"},
      {"other Opus feedback, nack pli, and video nack stay",
       "a=rtpmap:111 opus/48000/2\na=rtcp-fb:111 transport-cc\na=rtcp-fb:111 nack pli\na=rtpmap:96 "
       "VP8/90000\na=rtcp-fb:96 nack\na=rtcp-fb:1111 nack\n",
       "a=rtpmap:111 opus/48000/2\na=rtcp-fb:111 transport-cc\na=rtcp-fb:111 nack pli\na=rtpmap:96 "
       "VP8/90000\na=rtcp-fb:96 nack\na=rtcp-fb:1111 nack\n"},
      {"no Opus: the input as it is", "a=rtpmap:0 PCMU/8000\na=rtcp-fb:0 nack",
       "a=rtpmap:0 PCMU/8000\na=rtcp-fb:0 nack"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_opus_nack(c.input), c.expected) << c.what;
    // Feeding the expected text back in must return it unchanged, as a second pass has nothing
    // left to remove.
    EXPECT_EQ(strip_opus_nack(c.expected), c.expected) << c.what;
  }
}

TEST(SdpRewrites, StartBitrateReplacesAppendsOrAddsFmtpLines) {
  // A replaced value ends at the next semicolon or at the end of the line, so the parameters after
  // it survive. The second row also gains the final separator its input lacked, and the CRLF row
  // gets CRLF back.
  const TextCase cases[] = {
      {"an existing value is replaced, the rest of the line kept",
       "a=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=100;x-google-max-bitrate=900\n",
       "a=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=650;x-google-max-bitrate=900\n"},
      {"a value at the end of the line", "a=rtpmap:96 H265/90000\na=fmtp:96 a=1;x-google-start-bitrate=100",
       "a=rtpmap:96 H265/90000\na=fmtp:96 a=1;x-google-start-bitrate=650\n"},
      {"appended to an fmtp line without it", "a=rtpmap:45 AV1/90000\r\na=fmtp:45 level-idx=5\r\n",
       "a=rtpmap:45 AV1/90000\r\na=fmtp:45 level-idx=5;x-google-start-bitrate=650\r\n"},
      {"a new fmtp line right after the rtpmap line", "a=rtpmap:96 VP8/90000\na=rtcp-fb:96 nack\n",
       "a=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=650\na=rtcp-fb:96 nack\n"},
      {"codec names match in upper case only; rtx is not a video codec",
       "a=rtpmap:96 vp8/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n",
       "a=rtpmap:96 vp8/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_start_bitrate(c.input, 650), c.expected) << c.what;

  EXPECT_TRUE(has_start_bitrate_codec("a=rtpmap:102 H264/90000"));
  // The codec name is compared from its beginning: XH264 contains H264 but does not count, and
  // neither does an audio codec.
  EXPECT_FALSE(has_start_bitrate_codec("a=rtpmap:111 opus/48000/2\na=rtpmap:102 XH264/90000"));
}

TEST(SdpRewrites, StartBitrateFromTargetTrackKindAndSetupTime) {
  struct Case {
    // The target is in bits per second and the result in kilobits per second. Without a target
    // there is no result, even for a screen share; without a setup time the floor is 1000.
    std::optional<std::uint64_t> target_bps;
    bool screen_share;
    std::optional<std::chrono::nanoseconds> setup;
    std::optional<std::uint32_t> kbps;
  };
  // The cap is 0.9 of the target and the result is the smaller of cap and floor. At 5,000,000 the
  // cap is 4500 and never applies, so those rows show the floor alone: 1000 up to 1500 ms, 825 at
  // 2000 ms, which fits a fall of 350 per second, and 300 from 3500 ms on. A target below 300,000
  // gives no value.
  const Case cases[] = {
      {2'500'000, false, 2500ms, 650},  // floor 650 under the cap 2250
      {2'500'000, true, 2500ms, 2250},  // a screen share takes the cap
      {299'999, false, 200ms, std::nullopt},
      {300'000, false, 200ms, 270},  // cap 270 under the floor 1000
      {std::nullopt, true, 200ms, std::nullopt},
      {5'000'000, false, std::nullopt, 1000},
      {5'000'000, false, 1500ms, 1000},
      {5'000'000, false, 2000ms, 825},
      {5'000'000, false, 3500ms, 300},
      {5'000'000, false, 60s, 300},
      {1'001'000, false, 500ms, 901},  // 0.9 x 1001 = 900.9 rounds up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_start_bitrate(c.target_bps, c.screen_share, c.setup), c.kbps)
        << c.target_bps.value_or(0) << " " << c.screen_share;
  }
}

// Gives each test a scratch folder of its own and undoes both the folder and the environment
// variable afterwards. TearDown also runs after a failed assertion, so a failing test does not
// leave dumping switched on for the next ones.
class SdpDumps : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vokari::testkit::scratch_folder("sdp"); }
  void TearDown() override {
    ::unsetenv("VOKARI_SDP_DIR");
    fs::remove_all(dir_);
  }
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    // Directory iteration has no defined order. The names begin with millisecond times of equal
    // length, so sorting by path also puts them in order of time.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(SdpDumps, WrittenOnlyWhenTheDirectoryIsSet) {
  const rt::ManualClock clock;
  ::unsetenv("VOKARI_SDP_DIR");
  // The variable is cleared just before this call because the environment that started the tests
  // may have set it.
  dump_sdp(clock, "remota", "v=0\n");
  ::setenv("VOKARI_SDP_DIR", (dir_ / "missing").c_str(), 1);
  // With a directory that does not exist the dump does nothing: it neither creates the directory
  // nor throws.
  dump_sdp(clock, "remota", "v=0\n");
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(SdpDumps, OneOwnerOnlyFilePerDescriptionNamedByTheClocksTimeAndLabel) {
  ::setenv("VOKARI_SDP_DIR", dir_.c_str(), 1);
  // The names come from the injected wall clock, not the system's.
  rt::ManualClock clock(rt::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  dump_sdp(clock, "oferta_local", "v=0\r\na=ice-pwd:x\r\n");
  // Moves the time in the next name from ...123 to ...125, so both names are known exactly and
  // differ in more than the label.
  clock.advance(2ms);
  dump_sdp(clock, "remota", "v=0\n");
  const auto listed = files();
  // Fatal, because the loop below indexes two entries.
  ASSERT_EQ(listed.size(), 2u);

  const std::string names[] = {"1700000000123_oferta_local.sdp", "1700000000125_remota.sdp"};
  const std::string contents[] = {"v=0\r\na=ice-pwd:x\r\n", "v=0\n"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i].filename().string(), names[i]);
    EXPECT_EQ(read_file(listed[i]), contents[i]);
    struct stat st {};
    ASSERT_EQ(::stat(listed[i].c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Only the owner may read or
    // write, since a dumped description can contain an ICE password such as the one written above.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << names[i];
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
