/*
 * Pins key derivation, identities, invite links and base64url text with golden vectors, round
 * trips and tables of refusals. The link tests share one set of values: counting_secret() and
 * kInviter, their joint text kBody, and the two hosts in kHosts. A link is built or spelled out
 * around that body, parsed against a set of hosts, and judged by whether a value comes back and by
 * its two halves. The golden strings matter because a round trip alone would still pass if encoder
 * and decoder changed together.
 */
#include "src/proto/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "src/proto/crypto.h"
#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex_array;
using testkit::to_hex;

// Bytes 0 to 31 in order, so a swapped or shifted byte shows at once in the encoded text, which
// starts AAECAwQF.
RoomSecret counting_secret() {
  RoomSecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Has to be a real curve point: parse_invite_link refuses a link whose inviter does not decode, so
// an arbitrary value here would fail the rows expected to pass.
const PublicKey kInviter = hex_array<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const LinkHosts kHosts{"senal.vokari.test", "enlaces.vokari.test"};
// The 86 characters of counting_secret() and kInviter.
const std::string kBody = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh_XWpgBgrEKt9VL_tPJZAc6DuFy89qmIyWvAhpo9wdRGg";

TEST(RoomKeys, GoldenDerivation) {
  const RoomKeys k = derive_room_keys(counting_secret());
  EXPECT_EQ(to_hex(k.room_id), "d200057b9dd178d7bfc85a31aeea3e15");
  EXPECT_EQ(to_hex(k.seal_key), "eb684ebfa38eba0c89cb1291ac4012a61926c95d0d5bc3682d65e84a4108852e");
  EXPECT_EQ(to_hex(k.media_key), "17d73c42f580122b7dfe51b460fb752f8224660f017a5009f6c6536136732b20");
  RoomSecret other = counting_secret();
  // Changes the last byte from 31 to 30. A derivation that stopped short of the end of the secret
  // would still give the same room id.
  other[31] ^= 1;
  EXPECT_NE(derive_room_keys(other).room_id, k.room_id);
}

TEST(Identity, FromSeedIsStableAndGenerateIsFresh) {
  const Key32 seed = hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Identity a = identity_from_seed(seed);
  Identity b = identity_from_seed(seed);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.seed(), seed);
  // Assigning over b also needs Identity to be assignable, and the two generated identities are
  // then compared with each other, not with the seeded one.
  b = generate_identity();
  const Identity c = generate_identity();
  EXPECT_NE(b.public_key(), c.public_key());
  EXPECT_TRUE(ed25519_point_decodes(b.public_key()));
}

TEST(InviteLink, GoldenAndRoundTrip) {
  // Secret and inviter make 64 bytes, or 512 bits. At six bits a character that is 85 full
  // characters and one more with two data bits and four unused ones, hence 86.
  const std::string link = build_invite_link(counting_secret(), kInviter, kHosts.signalling_host);
  EXPECT_EQ(link, "https://senal.vokari.test/#" + kBody);
  auto parsed = parse_invite_link(link, kHosts);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->secret, counting_secret());
  EXPECT_EQ(parsed->inviter, kInviter);
  for (int i = 0; i < 20; ++i) {
    RoomSecret s{};
    random_bytes(s);
    const Identity id = generate_identity();
    auto p = parse_invite_link(build_invite_link(s, id.public_key(), kHosts.signalling_host), kHosts);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->secret, s);
    EXPECT_EQ(p->inviter, id.public_key());
  }
}

TEST(InviteLink, ParsingCases) {
  std::string off_curve = kBody;
  {
    // Same secret, inviter y = 2 (not a curve point).
    Bytes b(64);
    // The secret fills indexes 0 to 31 and the inviter 32 to 63, little-endian, so the single 2 at
    // index 32 is the whole of y.
    for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(i);
    b[32] = 2;
    off_curve = base64url_encode(b);
  }
  // The true last character is g, value 32 or binary 100000: data bits 10, then four unused zeros.
  // B is 000001, which sets an unused bit, so a lenient decoder would give several spellings of
  // one link.
  std::string last_b = kBody;
  last_b.back() = 'B';
  // Both replacements come from the standard base64 alphabet and keep the length at 86, so the
  // length cannot be what refuses them.
  std::string with_plus = kBody;
  with_plus[5] = '+';
  std::string with_slash = kBody;
  with_slash[5] = '/';
  // Again 86 characters in total, so the padding itself has to be refused.
  std::string padded = kBody.substr(0, 84) + "==";

  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // Outer white space is dropped, Unicode kinds included, and the rest must match exactly, upper
  // and lower case too. The signalling host counts only without /vokari and the second host only
  // with it.
  const Case cases[] = {
      {"scheme form", "vokari://j/" + kBody, true},
      {"web form", "https://senal.vokari.test/#" + kBody, true},
      {"second web form", "https://enlaces.vokari.test/vokari/#" + kBody, true},
      {"blanks around", "  vokari://j/" + kBody + " \t", true},
      {"trailing line break", "vokari://j/" + kBody + "\r\n", true},
      {"Unicode white space around", "\u00A0\u3000vokari://j/" + kBody + "\u2028\u200A", true},
      {"85 characters", "vokari://j/" + kBody.substr(0, 85), false},
      {"87 characters", "vokari://j/" + kBody + "A", false},
      {"upper-case scheme", "VOKARI://j/" + kBody, false},
      {"upper-case j", "vokari://J/" + kBody, false},
      {"slash after", "vokari://j/" + kBody + "/", false},
      {"web form with query", "https://senal.vokari.test/#" + kBody + "?x", false},
      {"web form with slash", "https://senal.vokari.test/#" + kBody + "/", false},
      {"web form, upper-case host", "https://SENAL.vokari.test/#" + kBody, false},
      {"second host without /vokari", "https://enlaces.vokari.test/#" + kBody, false},
      {"signalling host with /vokari", "https://senal.vokari.test/vokari/#" + kBody, false},
      {"other host", "https://otro.test/#" + kBody, false},
      {"bare characters", kBody, false},
      {"empty", "", false},
      {"prefix only", "vokari://j/", false},
      {"zero-width space inside", "vokari://j/\u200B" + kBody.substr(1), false},
      {"contains +", "vokari://j/" + with_plus, false},
      {"contains /", "vokari://j/" + with_slash, false},
      {"84 characters and ==", "vokari://j/" + padded, false},
      {"last character B", "vokari://j/" + last_b, false},
      {"inviter off the curve", "vokari://j/" + off_curve, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_invite_link(c.text, kHosts).has_value(), c.ok) << c.what;
  }
  // A client that knows no second host (or no signalling host) takes no link with an empty
  // host, and still takes the forms it knows.
  const LinkHosts no_second{"senal.vokari.test", ""};
  const LinkHosts no_hosts{"", ""};
  // If an empty host were put into the pattern as it stands, these texts would match it.
  EXPECT_FALSE(parse_invite_link("https:///vokari/#" + kBody, no_second));
  EXPECT_FALSE(parse_invite_link("https:///#" + kBody, no_hosts));
  EXPECT_FALSE(parse_invite_link("https:///vokari/#" + kBody, no_hosts));
  EXPECT_TRUE(parse_invite_link("https://senal.vokari.test/#" + kBody, no_second));
  EXPECT_TRUE(parse_invite_link("vokari://j/" + kBody, no_hosts));
  // Each of the four last characters without unused bits is accepted: the two data
  // bits it carries are the low bits of the inviter's last byte.
  const std::string last_chars = "AQgw";
  for (int top = 0; top < 4; ++top) {
    // Draws keys until the low two bits of the last byte equal top. The last character then has
    // the value top * 16: 0, 16, 32 and 48 are A, Q, g and w.
    Identity id = generate_identity();
    while ((id.public_key()[31] & 3) != top) id = generate_identity();
    const std::string link = build_invite_link(counting_secret(), id.public_key(), kHosts.signalling_host);
    EXPECT_EQ(link.back(), last_chars[top]);
    EXPECT_TRUE(parse_invite_link(link, kHosts).has_value()) << link;
  }
}

// The prime is 2^255 - 19, whose little-endian form starts with ed, so ee is one more. A decoder
// that reduced y first would find the valid y = 1, and one key would have two spellings.
TEST(InviteLink, NonCanonicalInviterIsRefused) {
  Bytes b(64);
  // y = p + 1: the non-canonical form of y = 1.
  const Bytes y = testkit::hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::copy(y.begin(), y.end(), b.begin() + 32);
  EXPECT_FALSE(parse_invite_link("vokari://j/" + base64url_encode(b), kHosts));
}

TEST(Base64url, StrictReading) {
  // fb ff is 111110 111111 1111 in groups of six, the last filled up with 00: values 62, 63 and
  // 60, or -, _ and 8. The 9 tried below is 61, which sets one of the two filler bits.
  EXPECT_EQ(base64url_encode(testkit::hex("fbff")), "-_8");
  EXPECT_EQ(base64url_decode("-_8"), testkit::hex("fbff"));
  EXPECT_FALSE(base64url_decode("-_9"));   // unused bits set
  EXPECT_FALSE(base64url_decode("+/8"));   // standard alphabet
  EXPECT_FALSE(base64url_decode("-_8="));  // padding
  EXPECT_FALSE(base64url_decode("A"));     // impossible length
  // RFC 4648's vectors (no padding), both ways: every length of the last group.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : vectors) {
    const Bytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64url_encode(bytes), text) << plain;
    EXPECT_EQ(base64url_decode(text), bytes) << text;
  }
}

TEST(ZeroizeKey, OverwritesWithZeros) {
  Key32 k;
  // Starts from a non-zero pattern so that a call that did nothing would fail the comparison.
  k.fill(0xAB);
  zeroize_key(k);
  EXPECT_EQ(k, Key32{});
}

}  // namespace
}  // namespace vokari::proto
