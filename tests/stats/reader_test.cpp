// The report reader: report shape, element forms, "type" handling, value kinds and the
// error forms, on hand-made elements.
#include <gtest/gtest.h>

#include <string>

#include "media/stats/stats.h"

namespace vokari::stats {
namespace {

using Kind = StatsReadErrorKind;

// A failed read is reported with its text and error, but the test goes on with an empty list, so
// callers must check the size before they index.
std::vector<RtcStats> read_ok(std::string_view text) {
  auto r = read_stats_report(text);
  EXPECT_TRUE(r.has_value()) << text << "\n -> " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : std::vector<RtcStats>{};
}

// Reads a report that must hold exactly one record of type R. On a mismatch it records a failure
// and returns a default R, which lets the caller's remaining checks run without touching a missing
// element.
template <class R>
R read_one(std::string_view text) {
  auto list = read_ok(text);
  EXPECT_EQ(list.size(), 1u) << text;
  // The size is tested first, since `list[0]` does not exist when the read failed and gave an
  // empty list.
  if (list.size() != 1 || !std::holds_alternative<R>(list[0])) {
    ADD_FAILURE() << "not the expected record: " << text;
    return R{};
  }
  return std::get<R>(std::move(list[0]));
}

TEST(StatsReader, EmptyReportsGiveEmptyLists) {
  EXPECT_TRUE(read_ok("[]").empty());
  // Uses all four whitespace characters of JSON, also after the closing bracket, where other text
  // is refused as trailing characters.
  EXPECT_TRUE(read_ok(" \t\r\n[ \n ]\n ").empty());
}

// One row per reading error: the report and element forms, then the value kinds and the
// enumeration rule, each on a hand-made element.
struct ErrorCase {
  const char* what;
  // Null marks the nesting row, whose text is too long to write out and is built in the loop.
  const char* text;
  Kind kind;
  // A part of the expected message; an empty string is found in any message, so such a row checks
  // only the kind and the line.
  const char* message_part;
};

// The integer rows keep two failures apart. A whole number outside the field's range is an invalid
// value: 4294967296 is 2^32, one more than u32 holds. A number written with a fraction or an
// exponent is an invalid type, even when it is whole, as 7.0 is. 2^64 also falls in the second
// group, because no 64-bit integer holds it and it is read as floating point.
const ErrorCase kErrorCases[] = {
    // The report.
    {"not JSON", R"([{"type":"codec",}])", Kind::Syntax, ""},
    {"empty text", "", Kind::Syntax, ""},
    {"object report", R"({"type":"codec"})", Kind::InvalidType, "expected a sequence"},
    {"number report", "5", Kind::InvalidType, "expected a sequence"},
    {"text after report", "[] x", Kind::TrailingCharacters, "trailing characters"},
    {"second report", "[][]", Kind::TrailingCharacters, "trailing characters"},
    {"unclosed report", R"([{"type":"codec"})", Kind::Syntax, ""},
    {"unescaped quote in a text", R"([{"type":"data-channel","label":"a"b"}])", Kind::Syntax, ""},
    {"invalid UTF-8", "[{\"type\":\"codec\",\"mimeType\":\"\xff\"}]", Kind::Syntax, ""},
    {"nesting beyond the limit", nullptr, Kind::TooDeep, "recursion limit"},
    // Elements.
    {"number element", "[5]", Kind::InvalidType, "expected internally tagged enum RtcStats"},
    {"string element", R"(["codec"])", Kind::InvalidType, "expected internally tagged enum RtcStats"},
    {"true element", "[true]", Kind::InvalidType, "expected internally tagged enum RtcStats"},
    {"false element", "[false]", Kind::InvalidType, "expected internally tagged enum RtcStats"},
    {"null element", "[null]", Kind::InvalidType, "expected internally tagged enum RtcStats"},
    {"no type", R"([{"id":"a","timestamp":1}])", Kind::MissingField, "`type`"},
    {"empty object", "[{}]", Kind::MissingField, "`type`"},
    {"type twice, same text", R"([{"type":"codec","id":"x","type":"codec"}])", Kind::DuplicateField, "`type`"},
    {"type in other case", R"([{"type":"Codec"}])", Kind::UnknownVariant,
     "unknown variant `Codec`, expected one of `codec`, `inbound-rtp`, `outbound-rtp`, "
     "`remote-inbound-rtp`, `remote-outbound-rtp`, `media-source`, `media-playout`, "
     "`peer-connection`, `data-channel`, `transport`, `candidate-pair`, `local-candidate`, "
     "`remote-candidate`, `certificate`, `stream`, `track`"},
    {"type unknown", R"([{"type":"ice-server"}])", Kind::UnknownVariant, "`ice-server`"},
    {"type a number", R"([{"type":1}])", Kind::InvalidType, "integer `1`"},
    {"type null", R"([{"type":null}])", Kind::InvalidType, "null"},
    {"array element with a record type", R"([["codec"]])", Kind::InvalidType, "expected struct CodecStats"},
    {"array element, candidate pair", R"([["candidate-pair",{"nominated":true}]])", Kind::InvalidType,
     "expected struct CandidatePairStats"},
    {"array element, track and more", R"([["track",1]])", Kind::InvalidLength, "invalid length 2"},
    {"empty array element", "[[]]", Kind::MissingField, "`type`"},
    {"array element, unknown tag", R"([["tracks"]])", Kind::UnknownVariant, "`tracks`"},
    {"third element fails", R"([{"type":"codec"},{"type":"track"},{"type":"codec","id":5}])", Kind::InvalidType,
     "integer `5`, expected a string"},
    // Base fields and the integer kinds.
    {"timestamp with fraction", R"([{"type":"codec","timestamp":1.5}])", Kind::InvalidType,
     "floating point `1.5`, expected i64"},
    {"timestamp with exponent", R"([{"type":"codec","timestamp":1e3}])", Kind::InvalidType, "expected i64"},
    {"timestamp as text", R"([{"type":"codec","timestamp":"1"}])", Kind::InvalidType, "string \"1\", expected i64"},
    {"id twice", R"([{"type":"stream","id":"a","id":"a"}])", Kind::DuplicateField, "`id`"},
    {"u32 beyond range", R"([{"type":"codec","clockRate":4294967296}])", Kind::InvalidValue,
     "integer `4294967296`, expected u32"},
    {"u32 with fraction", R"([{"type":"codec","clockRate":7.0}])", Kind::InvalidType,
     "floating point `7.0`, expected u32"},
    {"u32 negative", R"([{"type":"inbound-rtp","ssrc":-1}])", Kind::InvalidValue, "integer `-1`, expected u32"},
    {"u64 negative", R"([{"type":"outbound-rtp","bytesSent":-1}])", Kind::InvalidValue, "expected u64"},
    {"u64 with fraction", R"([{"type":"outbound-rtp","bytesSent":5.0}])", Kind::InvalidType, "expected u64"},
    {"u64 beyond 64 bits", R"([{"type":"outbound-rtp","bytesSent":18446744073709551616}])", Kind::InvalidType,
     "floating point"},
    {"i64 beyond range", R"([{"type":"inbound-rtp","packetsLost":9223372036854775808}])", Kind::InvalidValue,
     "expected i64"},
    {"i32 beyond range", R"([{"type":"local-candidate","priority":2147483648}])", Kind::InvalidValue, "expected i32"},
    {"u32 counter beyond range", R"([{"type":"data-channel","messagesSent":4294967296}])", Kind::InvalidValue,
     "expected u32"},
    // Texts, booleans, numbers, the map.
    {"text null", R"([{"type":"inbound-rtp","kind":null}])", Kind::InvalidType, "null, expected a string"},
    {"text a number", R"([{"type":"codec","mimeType":1}])", Kind::InvalidType, "expected a string"},
    {"optional text a number", R"([{"type":"local-candidate","networkType":1}])", Kind::InvalidType,
     "expected a string or null"},
    {"bool a number", R"([{"type":"candidate-pair","nominated":1}])", Kind::InvalidType,
     "integer `1`, expected a boolean"},
    {"bool a text", R"([{"type":"candidate-pair","nominated":"true"}])", Kind::InvalidType, "expected a boolean"},
    {"f64 a text", R"([{"type":"inbound-rtp","jitter":"0.1"}])", Kind::InvalidType, "expected f64"},
    {"f64 null", R"([{"type":"candidate-pair","currentRoundTripTime":null}])", Kind::InvalidType, "null, expected f64"},
    {"number an array", R"([{"type":"codec","channels":[2]}])", Kind::InvalidType, "sequence, expected u32"},
    {"map an array", R"([{"type":"outbound-rtp","qualityLimitationDurations":[]}])", Kind::InvalidType,
     "sequence, expected a map"},
    {"map with a text value", R"([{"type":"outbound-rtp","qualityLimitationDurations":{"cpu":"1"}}])",
     Kind::InvalidType, "expected f64"},
    {"key twice in a group", R"([{"type":"outbound-rtp","bytesSent":1,"bytesSent":1}])", Kind::DuplicateField,
     "`bytesSent`"},
    {"key twice, transport", R"([{"type":"transport","bytesReceived":1,"bytesReceived":2}])", Kind::DuplicateField,
     "`bytesReceived`"},
    // The enumeration rule.
    {"enum text in other case", R"([{"type":"transport","iceRole":"Controlling"}])", Kind::UnknownVariant,
     "unknown variant `Controlling`, expected one of `unknown`, `controlling`, `controlled`"},
    {"enum object, number value", R"([{"type":"transport","iceRole":{"controlling":1}}])", Kind::InvalidType,
     "integer `1`"},
    {"enum object, text value", R"([{"type":"transport","iceRole":{"controlling":"x"}}])", Kind::InvalidType, ""},
    {"enum object, no member", R"([{"type":"transport","iceRole":{}}])", Kind::InvalidValue, "map with a single key"},
    {"enum object, two members", R"([{"type":"transport","iceRole":{"controlling":null,"controlled":null}}])",
     Kind::InvalidValue, "map with a single key"},
    {"enum object, unknown name", R"([{"type":"transport","iceRole":{"leader":null}}])", Kind::UnknownVariant,
     "`leader`"},
    {"enum a number", R"([{"type":"transport","iceRole":1}])", Kind::InvalidType, "expected string or map"},
    {"enum true", R"([{"type":"transport","dtlsRole":true}])", Kind::InvalidType, "expected string or map"},
    {"enum an array", R"([{"type":"transport","dtlsRole":["client"]}])", Kind::InvalidType, "expected string or map"},
    {"enum null where not optional", R"([{"type":"transport","iceRole":null}])", Kind::InvalidType,
     "null, expected string or map"},
    {"optional enum, unknown text", R"([{"type":"candidate-pair","state":"done"}])", Kind::UnknownVariant,
     "`frozen`, `waiting`, `in-progress`, `failed`, `succeeded`"},
    {"optional enum a number", R"([{"type":"data-channel","state":3}])", Kind::InvalidType, "expected string or map"},
    {"quality reason unknown", R"([{"type":"outbound-rtp","qualityLimitationReason":"slow"}])", Kind::UnknownVariant,
     "`none`, `cpu`, `bandwidth`, `other`"},
};

TEST(StatsReader, ErrorTable) {
  for (const auto& c : kErrorCases) {
    std::string text = c.text ? c.text : "";
    if (!c.text) {  // a member value nested far deeper than any report
      // 100,000 open brackets, all properly closed, so the depth is the only thing wrong with the
      // text. They stand under a key that the record does not have, which shows that the limit
      // also covers values that are skipped.
      text = R"([{"type":"codec","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}]";
    }
    auto r = read_stats_report(text);
    // Stops the whole table at the first row that reads without error, because `error()` below is
    // only valid on a failed result.
    ASSERT_FALSE(r.has_value()) << c.what;
    // The kind and the message are checked separately, since several kinds share wording: the
    // `type` field appears in messages for both a missing and a duplicate field.
    EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_GE(r.error().line, 1u) << c.what;
  }
}

TEST(StatsReader, ErrorsSayWhereReadingStopped) {
  // The reader stops at the x itself: in the third line two spaces, the brace, the quoted key, the
  // colon and a space fill columns 1 to 11, so x is column 12.
  auto syntax = read_stats_report("[\n  {\"type\": \"codec\"},\n  {\"type\": x}\n]");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().line, 3u);
  EXPECT_EQ(syntax.error().column, 12u);

  // A value error is found when its element ends.
  auto value = read_stats_report("[{\"type\":\"codec\"},\n{\"type\":\"codec\",\"channels\":-2}]");
  // The text is valid JSON, and only the value -2 does not fit the field. It starts at column 28,
  // but the position given is the closing brace at column 30.
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().line, 2u);
  EXPECT_EQ(value.error().column, 30u);
  EXPECT_NE(value.error().to_string().find("at line 2 column 30"), std::string::npos);
}

TEST(StatsReader, TypeMayStandAnywhere) {
  auto first =
      read_one<CodecStats>(R"([{"type":"codec","id":"C1","timestamp":5,"mimeType":"video/VP8","clockRate":90000}])");
  // With the type last, the reader meets every other member before it knows which record they
  // belong to, and they must still arrive in the right fields.
  auto last =
      read_one<CodecStats>(R"([{"id":"C1","timestamp":5,"mimeType":"video/VP8","clockRate":90000,"type":"codec"}])");
  EXPECT_EQ(first, last);
  // Equality alone would also hold if both reads had lost their members, so two values are checked
  // directly.
  EXPECT_EQ(first.base.id, "C1");
  EXPECT_EQ(first.codec.clock_rate, 90000u);
}

TEST(StatsReader, TypeAloneGivesMissingKeyValues) {
  auto codec = read_one<CodecStats>(R"([{"type":"codec"}])");
  // Missing keys are no error and leave the defaults of the record; `type` is the one key in this
  // table of cases whose absence is refused.
  EXPECT_EQ(codec, CodecStats{});
  EXPECT_EQ(codec.base.id, "");
  EXPECT_EQ(codec.base.timestamp, 0);
}

TEST(StatsReader, TrackCarriesNothing) {
  // `"kind":5` would be a wrong type for a text field, but a track ignores its members whatever
  // they hold. The short form `["track"]` works because there is nothing to fill in; `["codec"]`
  // is refused in the error table. The codec at the end shows that reading resumes at the right
  // place after the skipped values.
  auto list = read_ok(R"([{"type":"track","id":"T1","kind":5,"frames":[1,{"a":null}]},["track"],{"type":"codec"}])");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Track>(list[0]));
  EXPECT_TRUE(std::holds_alternative<Track>(list[1]));
  EXPECT_TRUE(std::holds_alternative<CodecStats>(list[2]));
}

TEST(StatsReader, RecordsComeInReportOrder) {
  // The remote candidate stands before the local one and the types are mixed, so a list that was
  // sorted or grouped by type would fail here.
  auto list = read_ok(R"([
    {"type":"outbound-rtp","id":"O"},
    {"type":"codec","id":"C"},
    {"type":"transport","id":"T"},
    {"type":"remote-candidate","id":"R"},
    {"type":"local-candidate","id":"L"}])");
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string_view> types;
  for (const auto& s : list) types.push_back(stats_type_of(s));
  EXPECT_EQ(types, (std::vector<std::string_view>{"outbound-rtp", "codec", "transport", "remote-candidate",
                                                  "local-candidate"}));
  // The ids confirm that each record kept its own members, which the type names alone do not show.
  // `std::get` throws if the record at that position is of another type.
  EXPECT_EQ(std::get<RemoteCandidateStats>(list[3]).base.id, "R");
  EXPECT_EQ(std::get<LocalCandidateStats>(list[4]).base.id, "L");
}

TEST(StatsReader, UnknownMembersLeaveTheRecordAsItWas) {
  auto plain = read_one<TransportStats>(R"([{"type":"transport","id":"T","bytesSent":9}])");
  // The added members include nested arrays and objects, and `isRemote` stands twice. A repeated
  // key is an error only if the record has a field for it, as with `bytesReceived` in the error
  // table.
  auto noisy = read_one<TransportStats>(
      R"([{"type":"transport","isRemote":true,"id":"T","writable":[{"a":[1,2]},null],)"
      R"("bytesSent":9,"networkSlice":{"x":{"y":[]}},"isRemote":false,"rtcpTransportStatsId":"Z"}])");
  EXPECT_EQ(plain, noisy);
}

TEST(StatsReader, EnumerationForms) {
  // An enumeration value may be a text or an object whose single key names it. The value beside
  // the key must be null or an empty object; the error table shows a number and a text there being
  // refused.
  for (const char* form : {R"("controlling")", R"({"controlling":null})", R"({"controlling":{}})"}) {
    auto t = read_one<TransportStats>(std::string(R"([{"type":"transport","iceRole":)") + form + "}]");
    EXPECT_EQ(t.transport.ice_role, IceRole::Controlling) << form;
  }
  // Null is accepted here because `dtlsState` is optional and becomes an empty optional. The same
  // null for `iceRole` is an error.
  auto t = read_one<TransportStats>(R"([{"type":"transport","dtlsState":null,"iceState":"checking"}])");
  EXPECT_EQ(t.transport.dtls_state, std::nullopt);
  EXPECT_EQ(t.transport.ice_state, IceTransportState::Checking);
}

TEST(StatsReader, NumberClasses) {
  auto ts = read_one<StreamStats>(R"([{"type":"stream","timestamp":1702540800123456}])");
  EXPECT_EQ(ts.base.timestamp, 1702540800123456);
  EXPECT_EQ(read_one<StreamStats>(R"([{"type":"stream","timestamp":-1}])").base.timestamp, -1);
  // -0 counts as an integer and gives 0, so the minus sign does not turn it into a floating point
  // value that a timestamp would refuse.
  EXPECT_EQ(read_one<StreamStats>(R"([{"type":"stream","timestamp":-0}])").base.timestamp, 0);

  auto in =
      read_one<InboundRtpStats>(R"([{"type":"inbound-rtp","packetsReceived":18446744073709551615,"packetsLost":-3,)"
                                R"("jitter":2,"framesPerSecond":30,"packetsDiscarded":9007199254740993}])");
  // The largest unsigned 64-bit value, 2^64 - 1; one more is refused in the error table.
  EXPECT_EQ(in.received.packets_received, 18446744073709551615ull);
  EXPECT_EQ(in.received.packets_lost, -3);
  // A field of type double takes a number written without a fraction, while an integer field does
  // not take 2.0.
  EXPECT_EQ(in.received.jitter, 2.0);
  EXPECT_EQ(in.inbound.frames_per_second, 30.0);
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through one would give
  // 9007199254740992.
  EXPECT_EQ(in.inbound.packets_discarded, 9007199254740993ull);  // not rounded through a double

  // The lowest signed value has no positive counterpart in 64 bits, so a reader that parsed the
  // digits as signed and then negated them would overflow.
  auto lost = read_one<InboundRtpStats>(R"([{"type":"inbound-rtp","packetsLost":-9223372036854775808}])");
  EXPECT_EQ(lost.received.packets_lost, std::numeric_limits<std::int64_t>::min());

  auto pair = read_one<CandidatePairStats>(
      R"([{"type":"candidate-pair","currentRoundTripTime":1,"availableOutgoingBitrate":-2.5e3}])");
  EXPECT_EQ(pair.pair.current_round_trip_time, 1.0);
  // -2.5e3 is exactly -2500 in a double, so plain equality is enough. The exponent is fine here,
  // unlike in a timestamp.
  EXPECT_EQ(pair.pair.available_outgoing_bitrate, -2500.0);
}

TEST(StatsReader, EscapesInTextsAndKeysAreDecoded) {
  auto dc = read_one<DataChannelStats>(R"([{"type":"data-channel","la\u0062el":"q\"b\\c\u0001\n\u00e9\ud83d\ude00"}])");
  EXPECT_EQ(dc.data_channel.label, "q\"b\\c\x01\n\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace vokari::stats
