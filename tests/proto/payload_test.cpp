/*
 * Fixes the byte form of room payloads by pairing values with exact bytes and checking encoder and
 * decoder against the same table. A payload opens with an outer tag; tag 7 wraps a control with a
 * tag of its own, and control 4 wraps an input with a third. Lengths, counts and most numbers are
 * varints of seven bits a byte, low bits first, bools are one byte and keys are 32 raw bytes. A
 * second table names the error for each malformed input, and the last test sends large values
 * through both directions.
 */
#include "src/proto/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex;
using testkit::to_hex;

PublicKey key_of(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

// The hex text of a key of 32 bytes 11, joined into the expected strings below wherever a row
// carries a key.
const std::string k11 = to_hex(key_of(0x11));

TEST(RoomPayload, WireForms) {
  struct Case {
    const char* what;
    RoomPayload value;
    Bytes bytes;
  };
  // Varint example: 300 is 2 * 128 + 44, so 44 with the top bit set gives AC and then 02. Signed
  // numbers are first folded so that small negatives stay short: -64 becomes 127, or 7F, and -1200
  // becomes 2399, or DF 12. The Stroke's 0xFF takes a single byte, so that field is not a varint.
  const Case cases[] = {
      {"Reject", Reject{}, hex("02")},
      {"Leave", Leave{}, hex("06")},
      {"HelloRequest", HelloRequest{}, hex("08")},
      {"RequestControl", Control{RequestControl{}}, hex("07 02")},
      {"Hello of an older client", Hello{"ab"}, hex("00 02 61 62")},
      {"Hello bound to its connection", Hello{"ab", 300}, hex("00 02 61 62 AC 02")},
      {"Roster", Roster{{RosterEntry{key_of(0x11), 300, "Añ"}}}, hex("01 01" + k11 + "AC 02 03 41 C3 B1")},
      {"empty Roster", Roster{}, hex("01 00")},
      {"Reserved3", Reserved3{"x"}, hex("03 01 78")},
      {"Reserved4", Reserved4{""}, hex("04 00")},
      {"Reserved5", Reserved5{"a", -64, "b"}, hex("05 01 61 7F 01 62")},
      {"Reserved0", Control{Reserved0{true}}, hex("07 00 01")},
      {"Reserved1", Control{Reserved1{false, true}}, hex("07 01 00 01")},
      {"Grant", Control{Grant{true, false, false, true}}, hex("07 03 01 00 00 01")},
      {"Input MouseMove", Control{Input{MouseMove{65535, 128}}}, hex("07 04 00 FF FF 03 80 01")},
      {"Input MouseButton", Control{Input{MouseButton{MouseButtonKind::Middle, true}}}, hex("07 04 01 02 01")},
      {"Input Wheel", Control{Input{Wheel{-1200, 1200}}}, hex("07 04 02 DF 12 E0 12")},
      {"Input Key", Control{Input{Key{300, true, false}}}, hex("07 04 03 AC 02 01 00")},
      {"Chat", Control{Chat{"hola"}}, hex("07 05 04 68 6F 6C 61")},
      {"Reserved6", Control{Reserved6{"z"}}, hex("07 06 01 7A")},
      {"FileOffer", Control{FileOffer{7, "a.txt", 1ull << 32}}, hex("07 07 07 05 61 2E 74 78 74 80 80 80 80 10")},
      {"FileAnswer", Control{FileAnswer{128, true}}, hex("07 08 80 01 01")},
      {"FileDone", Control{FileDone{1, key_of(0x11)}}, hex("07 09 01" + k11)},
      {"Cursor", Control{Cursor{1, 65535, true, false}}, hex("07 0A 01 FF FF 03 01 00")},
      {"Stroke", Control{Stroke{key_of(0x11), 2, 0xFF, {{1, 2}, {300, 65535}}}},
       hex("07 0B" + k11 + "02 FF 02 01 02 AC 02 FF FF 03")},
      {"empty Stroke", Control{Stroke{key_of(0x11), 0, 0, {}}}, hex("07 0B" + k11 + "00 00 00")},
      {"ClearStrokes", Control{ClearStrokes{key_of(0x11), true}}, hex("07 0C" + k11 + "01")},
      {"HostAction Mute", Control{HostAction{HostActionKind::Mute}}, hex("07 0D 00")},
      {"HostAction StopShare", Control{HostAction{HostActionKind::StopShare}}, hex("07 0D 02")},
      {"Receipt", Control{Receipt{300}}, hex("07 0E AC 02")},
      {"FileAck", Control{FileAck{7, 28672}}, hex("07 0F 07 80 E0 01")},
  };
  for (const auto& c : cases) {
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(to_hex(encode_room_payload(c.value)), to_hex(c.bytes)) << c.what;
    auto decoded = decode_room_payload(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.what << " code " << code(decoded.error());
    EXPECT_EQ(*decoded, c.value) << c.what;
    // Bytes after a complete value are ignored (after a greeting without its binding they
    // would be read as one).
    if (const auto* hello = std::get_if<Hello>(&c.value); hello && !hello->peer) continue;
    Bytes longer = c.bytes;
    longer.push_back(0xFF);
    longer.push_back(0x00);
    auto again = decode_room_payload(longer);
    ASSERT_TRUE(again.has_value()) << c.what;
    EXPECT_EQ(*again, c.value) << c.what;
  }
}

TEST(RoomPayload, DecodingErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
    DecodeError error;
  };
  // The last byte of a full-length varint may hold only the bits still free: 03 for 16 bits, 0F
  // for 32 and 01 for 64, so 04, 10 and 02 there are BadVarint. A huge count can be a well-formed
  // varint; it has to end as Truncated, not in an attempt to reserve that many entries. Unknown
  // enum values count as BadTag. AC at the end of a Hello has its continuation bit set, so the
  // peer has begun and is cut, not absent.
  const Case cases[] = {
      {"empty", {}, DecodeError::Truncated},
      {"outer tag 9", hex("09"), DecodeError::BadTag},
      {"outer tag overlong", hex("FF FF FF FF 10"), DecodeError::BadVarint},
      {"control tag 16", hex("07 10"), DecodeError::BadTag},
      {"FileAck without its byte count", hex("07 0F 07"), DecodeError::Truncated},
      {"Receipt without its counter", hex("07 0E"), DecodeError::Truncated},
      {"control missing", hex("07"), DecodeError::Truncated},
      {"input tag 4", hex("07 04 04"), DecodeError::BadTag},
      {"Grant bool 02", hex("07 03 01 00 00 02"), DecodeError::BadBool},
      {"Grant cut", hex("07 03 01 00 00"), DecodeError::Truncated},
      {"Cursor x 3rd byte 04", hex("07 0A FF FF 04 00 00 00"), DecodeError::BadVarint},
      {"HostAction kind 3", hex("07 0D 03"), DecodeError::BadTag},
      {"MouseButton button 3", hex("07 04 01 03 01"), DecodeError::BadTag},
      {"Hello not UTF-8", hex("00 02 C3 28"), DecodeError::BadUtf8},
      {"Hello cut", hex("00 03 61 62"), DecodeError::Truncated},
      {"Hello peer cut", hex("00 01 61 AC"), DecodeError::Truncated},
      {"Roster entry cut", hex("01 01" + k11), DecodeError::Truncated},
      {"Roster count beyond input", hex("01 FF FF FF FF 0F" + k11 + "00 00"), DecodeError::Truncated},
      {"Stroke points beyond input", hex("07 0B" + k11 + "01 02 FF FF FF 0F 01 02"), DecodeError::Truncated},
      {"Stroke huge count", hex("07 0B" + k11 + "01 02 FF FF FF FF FF FF FF FF FF 01"), DecodeError::Truncated},
      {"FileDone digest cut", hex("07 09 01 11 22"), DecodeError::Truncated},
      {"FileOffer size overlong", hex("07 07 01 00 FF FF FF FF FF FF FF FF FF 02"), DecodeError::BadVarint},
      {"Wheel dy overlong", hex("07 04 02 00 FF FF 04"), DecodeError::BadVarint},
      {"Key pressed 05", hex("07 04 03 10 00 05"), DecodeError::BadBool},
      {"Reserved5 i32 overlong", hex("05 00 FF FF FF FF 1F 00"), DecodeError::BadVarint},
  };
  for (const auto& c : cases) {
    auto d = decode_room_payload(c.bytes);
    // Stops the test when a value came back, since error() may only be read when there is none.
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error(), c.error) << c.what;
  }
}

TEST(RoomPayload, LargeValuesRoundTrip) {
  // 4000000000 does not fit a signed 32-bit number and needs all five varint bytes.
  Stroke s{key_of(3), 4000000000u, 9, {}};
  // The largest x is 999 * 65 = 64935, still below 65536, so the cast never wraps and the points
  // run through varints of one to three bytes.
  for (int i = 0; i < 1000; ++i)
    s.points.push_back({static_cast<std::uint16_t>(i * 65), static_cast<std::uint16_t>(i)});
  Roster r;
  // The first entry has an empty name and the last one 49 characters, so a length that is off by
  // one would shift the entries after it.
  for (std::uint32_t i = 0; i < 50; ++i)
    r.entries.push_back({key_of(static_cast<std::uint8_t>(i)), i * 1000, std::string(i, 'x')});
  for (const RoomPayload& p :
       {RoomPayload{Control{s}}, RoomPayload{r}, RoomPayload{Control{Chat{std::string(5000, 'c')}}}}) {
    auto d = decode_room_payload(encode_room_payload(p));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, p);
  }
}

}  // namespace
}  // namespace vokari::proto
