// The candidate text inside trickle messages: what the strict reader accepts and refuses,
// and the writer's exact form.
#include "rtc_engine/ice_candidate_json.h"

#include <gtest/gtest.h>

namespace vokari::rtc_engine {
namespace {

// The reader test spells this text out again inside its first JSON literal, so a change here must
// be made there too. It holds no character that JSON escapes, which lets the writer test put it
// between quotes unchanged.
constexpr std::string_view kLine = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";

TEST(IceCandidateJson, ReaderAcceptsObjectsInAnyOrderAndThreeValueArrays) {
  struct Case {
    std::string_view text;
    IceCandidateJson expected;
  };
  const std::string line(kLine);
  const Case cases[] = {
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0"})",
       {"0", 0, line}},
      // Reverse order, a further key with a nested value (holding a known key) skipped.
      {R"({"candidate":"c","usernameFragment":{"sdpMid":[1,2]},"sdpMLineIndex":3,"sdpMid":"audio"})",
       {"audio", 3, "c"}},
      {" \t\r\n{ \"sdpMid\" : \"\" , \"sdpMLineIndex\" : -1 , \"candidate\" : \"\" } \n", {"", -1, ""}},
      {R"({"sdpMid":"a","sdpMLineIndex":2147483647,"candidate":"c"})", {"a", 2147483647, "c"}},
      {R"({"sdpMid":"a","sdpMLineIndex":-2147483648,"candidate":"c"})", {"a", -2147483648, "c"}},
      {R"({"x":1,"x":2,"sdpMid":"a","sdpMLineIndex":0,"candidate":"c\n\u00e9"})", {"a", 0, "c\n\xc3\xa9"}},
      {R"(["1", 1, "c"])", {"1", 1, "c"}},
  };
  for (const auto& c : cases) {
    const auto read = read_ice_candidate_json(c.text);
    // Must stop the test on failure, because the next check dereferences the result.
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(IceCandidateJson, ReaderRefusesAnythingElse) {
  // Some numbers are refused for their form: 1e2 equals 100 but is not written as an integer.
  // Others are refused for size: 18446744073709551616 is 2^64, which would become 0 if it wrapped
  // around in 64 bits.
  const std::string_view refused[] = {
      R"({"sdpMLineIndex":0,"candidate":"c"})",                            // media id missing
      R"({"sdpMid":"a","sdpMid":"a","sdpMLineIndex":0,"candidate":"c"})",  // repeated key
      R"({"sdpMid":"a","sdpMLineIndex":0,"candidate":"c","candidate":"d"})",
      R"({"sdpMid":"a","sdpMLineIndex":1.0,"candidate":"c"})",  // not an integer
      R"({"sdpMid":"a","sdpMLineIndex":1e2,"candidate":"c"})",
      R"({"sdpMid":"a","sdpMLineIndex":2147483648,"candidate":"c"})",  // out of range
      R"({"sdpMid":"a","sdpMLineIndex":-2147483649,"candidate":"c"})",
      R"({"sdpMid":"a","sdpMLineIndex":18446744073709551616,"candidate":"c"})",
      R"({"sdpMid":"a","sdpMLineIndex":"0","candidate":"c"})",
      R"({"sdpMid":null,"sdpMLineIndex":0,"candidate":"c"})",  // not a string
      R"({"sdpMid":1,"sdpMLineIndex":0,"candidate":"c"})",
      R"({"sdpMid":"a","sdpMLineIndex":0,"candidate":["c"]})",
      R"({"sdpMid":"a","sdpMLineIndex":0,"candidate":"c"} x)",  // trailing text
      R"({"sdpMid":"a","sdpMLineIndex":0,"candidate":"c"}{})",
      R"(["1", 1])",  // arrays of another length
      R"(["1", 1, "c", "d"])",
      R"([1, 1, "c"])",
      R"("candidate")",  // other JSON types
      "1",
      "null",
      "",
      R"({"sdpMid":"a","sdpMLineIndex":0,"candidate":"c")",
  };
  for (const auto text : refused) {
    const auto read = read_ice_candidate_json(text);
    EXPECT_FALSE(read.has_value()) << text;
    // The check above lets the loop go on after a failure, so the error is read only when there is
    // one.
    if (!read) {
      EXPECT_FALSE(read.error().empty()) << text;
    }
  }
}

TEST(IceCandidateJson, WriterIsCompactInKeyOrderAndReadsBackByteForByte) {
  EXPECT_EQ(write_ice_candidate_json({"0", -1, std::string(kLine)}),
            std::string(R"({"sdpMid":"0","sdpMLineIndex":-1,"candidate":")") + std::string(kLine) + "\"}");
  EXPECT_EQ(write_ice_candidate_json({"a\"b\\", 7, "x\ny\t\x01"}),
            R"({"sdpMid":"a\"b\\","sdpMLineIndex":7,"candidate":"x\ny\t\u0001"})");
  // Text that is not UTF-8 cannot make the writer fail or write invalid JSON.
  EXPECT_EQ(write_ice_candidate_json({"a", 0, "x\xffy"}),
            "{\"sdpMid\":\"a\",\"sdpMLineIndex\":0,\"candidate\":\"x\xef\xbf\xbdy\"}");

  // Only valid UTF-8 belongs here: the \xff byte above is written as U+FFFD, so that record would
  // not read back equal.
  for (const IceCandidateJson& record :
       {IceCandidateJson{"0", 0, std::string(kLine)}, IceCandidateJson{"", -2147483648, "\"\\\r\n\x1f é"},
        IceCandidateJson{"video", 2147483647, ""}}) {
    const std::string text = write_ice_candidate_json(record);
    const auto read = read_ice_candidate_json(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, record);
    EXPECT_EQ(write_ice_candidate_json(*read), text);
  }
}

}  // namespace
}  // namespace vokari::rtc_engine
