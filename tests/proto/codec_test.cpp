/*
 * Checks the codec's byte format in both directions against byte strings written out by hand. The
 * writing tests run one Writer call on an empty buffer and compare the whole output; the reading
 * tests put a Reader over given bytes and check the value or the DecodeError, often along with how
 * far the reader moved. Most tests are tables of cases walked by one loop, with a label or the
 * value itself printed on a mismatch. Each case gets its own buffer and Reader, so no state passes
 * from one case to the next.
 */
#include "src/proto/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>

#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex;

// Hands the callable a Writer bound to a fresh local buffer and returns that buffer, so the result
// holds exactly the bytes of the calls made inside it.
template <class F>
Bytes write(F&& f) {
  Bytes out;
  Writer w(out);
  f(w);
  return out;
}

// Seven bits go into each byte, lowest group first, and the high bit says that another byte
// follows. 300 is 2 * 128 + 44, so it gives 44 with the high bit set (AC), then 02.
TEST(Codec, UnsignedExamples) {
  struct Case {
    const char* what;
    Bytes bytes;
    Bytes expected;
  };
  const Case cases[] = {
      {"u32 0", write([](Writer& w) { w.u32(0); }), hex("00")},
      {"u32 127", write([](Writer& w) { w.u32(127); }), hex("7F")},
      {"u32 128", write([](Writer& w) { w.u32(128); }), hex("80 01")},
      {"u32 300", write([](Writer& w) { w.u32(300); }), hex("AC 02")},
      {"u16 65535", write([](Writer& w) { w.u16(65535); }), hex("FF FF 03")},
      {"u32 max", write([](Writer& w) { w.u32(4294967295u); }), hex("FF FF FF FF 0F")},
      {"u64 2^63", write([](Writer& w) { w.u64(std::uint64_t{1} << 63); }), hex("80 80 80 80 80 80 80 80 80 01")},
      {"u64 max", write([](Writer& w) { w.u64(~std::uint64_t{0}); }), hex("FF FF FF FF FF FF FF FF FF 01")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

// Signed values are zigzag mapped before the varint step: n >= 0 becomes 2n and n < 0 becomes -2n
// - 1, which keeps small negatives short. -1200 becomes 2399 = 18 * 128 + 95, hence DF 12.
TEST(Codec, SignedExamples) {
  struct Case {
    int32_t value;
    bool wide;
    Bytes expected;
  };
  const Case cases[] = {
      {0, false, hex("00")},           {-1, false, hex("01")},
      {1, false, hex("02")},           {-2, false, hex("03")},
      {2, false, hex("04")},           {-1200, false, hex("DF 12")},
      {1200, false, hex("E0 12")},     {-64, true, hex("7F")},
      {64, true, hex("80 01")},        {-32768, false, hex("FF FF 03")},
      {32767, false, hex("FE FF 03")}, {std::numeric_limits<int32_t>::min(), true, hex("FF FF FF FF 0F")},
  };
  for (const auto& c : cases) {
    // Both widths share the table; the narrowing cast loses nothing because each row marked as not
    // wide fits in 16 bits.
    Bytes b = write([&](Writer& w) { c.wide ? w.i32(c.value) : w.i16(static_cast<int16_t>(c.value)); });
    EXPECT_EQ(b, c.expected) << c.value;
    Reader r(b);
    if (c.wide) {
      EXPECT_EQ(r.i32(), c.value);
    } else {
      EXPECT_EQ(r.i16(), static_cast<int16_t>(c.value));
    }
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(Codec, CompositeExamples) {
  EXPECT_EQ(write([](Writer& w) { w.text("abc"); }), hex("03 61 62 63"));
  // An empty optional is the single presence byte 00; the element writer adds nothing to it.
  EXPECT_EQ(write([](Writer& w) { w.optional(std::optional<uint32_t>{}, [](Writer& w, uint32_t v) { w.u32(v); }); }),
            hex("00"));
  EXPECT_EQ(write([](Writer& w) { w.optional(std::optional<uint32_t>{5}, [](Writer& w, uint32_t v) { w.u32(v); }); }),
            hex("01 05"));
  EXPECT_EQ(write([](Writer& w) {
              w.list(std::vector<uint32_t>{1, 300}, [](Writer& w, uint32_t v) { w.u32(v); });
            }),
            hex("02 01 AC 02"));
  EXPECT_EQ(write([](Writer& w) { w.bytes(hex("AA BB")); }), hex("02 AA BB"));
  Signature sig{};
  // Marking the first and last of the 64 bytes makes a shifted or shortened copy show up in the
  // round trip below.
  sig[0] = 0x11;
  sig[63] = 0x22;
  Bytes s = write([&](Writer& w) { w.signature(sig); });
  ASSERT_EQ(s.size(), 65u);
  // The leading byte is 0x40, that is 64, the number of signature bytes after it, which makes 65
  // in all.
  EXPECT_EQ(s[0], 0x40);
  Reader r(s);
  EXPECT_EQ(r.signature(), sig);
}

// Every reader on the bytes it must accept, with the value it must give.
TEST(Codec, VarintReading) {
  struct Case {
    const char* what;
    Bytes in;
    int width;  // 16, 32 or 64
    std::uint64_t value;
    std::size_t consumed;
  };
  // Overlong forms such as 80 00 for zero are accepted on reading, so different byte strings can
  // decode to the same value.
  const Case cases[] = {
      {"u32 max", hex("FF FF FF FF 0F"), 32, 4294967295u, 5},
      {"u16 max", hex("FF FF 03"), 16, 65535, 3},
      {"u64 top bit", hex("80 80 80 80 80 80 80 80 80 01"), 64, std::uint64_t{1} << 63, 10},
      {"overlong zero", hex("80 00"), 32, 0, 2},
      {"overlong zero u16", hex("80 80 00"), 16, 0, 3},
      {"trailing bytes left", hex("05 FF FF"), 32, 5, 1},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    std::optional<std::uint64_t> v;
    if (c.width == 16) {
      if (auto x = r.u16()) v = *x;
    } else if (c.width == 32) {
      if (auto x = r.u32()) v = *x;
    } else if (auto x = r.u64()) {
      v = *x;
    }
    // A failed read leaves v empty, so the test has to stop here before v is dereferenced.
    ASSERT_TRUE(v.has_value()) << c.what;
    EXPECT_EQ(*v, c.value) << c.what;
    EXPECT_EQ(r.position(), c.consumed) << c.what;
  }
}

TEST(Codec, VarintErrors) {
  struct Case {
    const char* what;
    Bytes in;
    int width;
    DecodeError error;
    std::size_t consumed;  // bytes read before the failure
  };
  // The last permitted byte has room for just the bits that are left: 32 - 28 = 4 for u32 (at most
  // 0F), 16 - 14 = 2 for u16 (at most 03) and 64 - 63 = 1 for u64 (at most 01). A larger last byte
  // is BadVarint, while input that ends after a continuation bit is Truncated.
  const Case cases[] = {
      {"empty u32", {}, 32, DecodeError::Truncated, 0},
      {"empty u16", {}, 16, DecodeError::Truncated, 0},
      {"empty u64", {}, 64, DecodeError::Truncated, 0},
      {"u32 5th byte 10", hex("FF FF FF FF 10"), 32, DecodeError::BadVarint, 5},
      // A 6th byte is never read: the 5th byte with its continuation bit fails.
      {"u32 5th byte 8F then more", hex("FF FF FF FF 8F 01"), 32, DecodeError::BadVarint, 5},
      {"u16 3rd byte 04", hex("FF FF 04"), 16, DecodeError::BadVarint, 3},
      {"u16 3rd byte 83", hex("FF FF 83 00"), 16, DecodeError::BadVarint, 3},
      {"u64 10th byte 02", hex("80 80 80 80 80 80 80 80 80 02"), 64, DecodeError::BadVarint, 10},
      {"u64 10th byte 81", hex("80 80 80 80 80 80 80 80 80 81 00"), 64, DecodeError::BadVarint, 10},
      {"continuation then end", hex("80"), 32, DecodeError::Truncated, 1},
      {"u64 ends after 9", hex("80 80 80 80 80 80 80 80 80"), 64, DecodeError::Truncated, 9},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    DecodeError e{};
    if (c.width == 16) e = r.u16().error();
    if (c.width == 32) e = r.u32().error();
    if (c.width == 64) e = r.u64().error();
    EXPECT_EQ(e, c.error) << c.what;
    // The reader is not rewound on failure: the offending byte counts as read.
    EXPECT_EQ(r.position(), c.consumed) << c.what;
  }
}

TEST(Codec, ScalarErrors) {
  struct Case {
    const char* what;
    Bytes in;
    // The readers return different result types; reducing each to its DecodeError lets them share
    // one table.
    std::function<DecodeError(Reader&)> read;
    DecodeError error;
  };
  const Case cases[] = {
      {"bool 02", hex("02"), [](Reader& r) { return r.boolean().error(); }, DecodeError::BadBool},
      {"bool empty", {}, [](Reader& r) { return r.boolean().error(); }, DecodeError::Truncated},
      {"byte empty", {}, [](Reader& r) { return r.byte().error(); }, DecodeError::Truncated},
      {"presence 02", hex("02 05"),
       [](Reader& r) { return r.optional<uint32_t>([](Reader& r) { return r.u32(); }).error(); },
       DecodeError::BadPresence},
      {"text short", hex("03 61 62"), [](Reader& r) { return r.text().error(); }, DecodeError::Truncated},
      {"text C3 28", hex("02 C3 28"), [](Reader& r) { return r.text().error(); }, DecodeError::BadUtf8},
      {"text empty", {}, [](Reader& r) { return r.text().error(); }, DecodeError::Truncated},
      {"bytes short", hex("05 01 02"), [](Reader& r) { return r.bytes().error(); }, DecodeError::Truncated},
      {"raw short", hex("01 02 03"), [](Reader& r) { return r.raw<16>().error(); }, DecodeError::Truncated},
      {"signature 63",
       [] {
         // The braces make a one-element buffer holding 63, and the resize appends zeros. The body
         // is thus as long as the tag claims, so the tag value itself must cause the error.
         Bytes b{63};
         b.resize(64);
         return b;
       }(),
       [](Reader& r) { return r.signature().error(); }, DecodeError::BadTag},
      {"signature 65",
       [] {
         Bytes b{65};
         b.resize(66);
         return b;
       }(),
       [](Reader& r) { return r.signature().error(); }, DecodeError::BadTag},
      {"signature cut",
       [] {
         // Here the tag is right, but just 39 of the 64 bytes follow.
         Bytes b{64};
         b.resize(40);
         return b;
       }(),
       [](Reader& r) { return r.signature().error(); }, DecodeError::Truncated},
      {"tag beyond", hex("03"), [](Reader& r) { return r.tag(2).error(); }, DecodeError::BadTag},
      {"huge list count", hex("FF FF FF FF FF FF FF FF 7F 01 02"),
       [](Reader& r) { return r.list<uint32_t>([](Reader& r) { return r.u32(); }).error(); }, DecodeError::Truncated},
      {"huge text length", hex("FF FF FF FF FF FF FF FF FF 01"), [](Reader& r) { return r.text().error(); },
       DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    EXPECT_EQ(c.read(r), c.error) << c.what;
  }
}

TEST(Codec, ReadsCompositesAndLeavesTheRest) {
  // The spacing separates the fields: text, present optional, list, boolean, and one byte EE that
  // no typed read takes. The reads below must keep this order, since the bytes carry no field
  // names.
  Bytes in = hex("03 61 62 63  01 05  02 01 AC 02  01  EE");
  Reader r(in);
  EXPECT_EQ(r.text(), "abc");
  auto opt = r.optional<uint32_t>([](Reader& r) { return r.u32(); });
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ(*opt, std::optional<uint32_t>(5));
  EXPECT_EQ(r.list<uint32_t>([](Reader& r) { return r.u32(); }), (std::vector<uint32_t>{1, 300}));
  EXPECT_EQ(r.boolean(), true);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(r.rest()[0], 0xEE);
}

TEST(Codec, ListCountBeyondInputReservesNothing) {
  // A count far larger than the input: nothing is reserved on trust, the elements are
  // read until the input ends.
  Bytes in = hex("FF FF FF FF 0F 01 02 03");
  Reader r(in);
  std::size_t seen = 0;
  auto res = r.list<uint32_t>([&](Reader& r) {
    ++seen;
    return r.u32();
  });
  // The count decodes to 4294967295, but three one-byte elements follow. The fourth callback
  // raises the counter before its read fails, so seen is 4, and the element's error becomes the
  // list's.
  EXPECT_EQ(res.error(), DecodeError::Truncated);
  EXPECT_EQ(seen, 4u);
}

TEST(Codec, Utf8Validation) {
  struct Case {
    Bytes b;
    bool ok;
  };
  // The rejected rows cover overlong forms (C0 80, C1 BF, E0 80 80), a surrogate (ED A0 80),
  // values above U+10FFFF (F4 90 80 80, F5), a stray continuation byte, a cut sequence and a wrong
  // second byte. F4 8F BF BF is U+10FFFF itself, the highest accepted.
  const Case cases[] = {
      {hex(""), true},
      {hex("C3 A1"), true},
      {hex("E2 82 AC"), true},
      {hex("F0 9F 98 80"), true},
      {hex("F4 8F BF BF"), true},
      {hex("C0 80"), false},
      {hex("C1 BF"), false},
      {hex("E0 80 80"), false},
      {hex("ED A0 80"), false},
      {hex("F4 90 80 80"), false},
      {hex("F5 80 80 80"), false},
      {hex("80"), false},
      {hex("E2 82"), false},
      {hex("C3 28"), false},
      {hex("FF"), false},
  };
  for (const auto& c : cases) {
    std::string_view s(reinterpret_cast<const char*>(c.b.data()), c.b.size());
    EXPECT_EQ(is_valid_utf8(s), c.ok) << testkit::to_hex(c.b);
  }
}

}  // namespace
}  // namespace vokari::proto
