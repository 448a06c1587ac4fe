/*
 * Checks the exact bytes that get signed, and that a signature holds for its own input and fails
 * for a changed one. The OpenRoom tests compare the room bytes with hand-built hex, then sign them
 * with a key from a fixed seed. The Manifest fixture joins version and digest into one text, signs
 * it with a fresh key and passes the hex signature to verification, intact or altered.
 */
#include "src/proto/signatures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "src/proto/crypto.h"
#include "src/proto/labels.h"
#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex_array;
using testkit::to_hex;

TEST(OpenRoom, SignedBytesGolden) {
  const RoomId room = hex_array<16>("d200057b9dd178d7bfc85a31aeea3e15");
  const auto bytes = open_room_bytes(room, 1700000000);
  // 20 label bytes, 16 room bytes, then the time as 8 little-endian bytes: 1700000000 is
  // 0x6553f100, hence 00f15365 and four zero bytes.
  EXPECT_EQ(to_hex(bytes), to_hex(ByteView(reinterpret_cast<const std::uint8_t*>(kOpenRoomLabel.data()), 20)) +
                               "d200057b9dd178d7bfc85a31aeea3e15" + "00f1536500000000");
  // The time starts at hex digit 72, two digits for each of the 36 bytes before it; eight
  // different bytes expose any wrong order.
  EXPECT_EQ(to_hex(open_room_bytes(room, 0x0102030405060708ull)).substr(72), "0807060504030201");
  EXPECT_EQ(open_room_bytes(room, 1700000000), bytes);
}

TEST(OpenRoom, SignatureVerifies) {
  const Identity id =
      identity_from_seed(hex_array<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const RoomId room = hex_array<16>("00112233445566778899aabbccddeeff");
  const Signature sig = sign_open_room(id, room, 1700000000);
  // Ed25519 signing is deterministic, so the same key and input must give the same signature
  // again.
  EXPECT_EQ(sig, sign_open_room(id, room, 1700000000));
  EXPECT_TRUE(ed25519_verify(id.public_key(), open_room_bytes(room, 1700000000), sig));
  EXPECT_FALSE(ed25519_verify(id.public_key(), open_room_bytes(room, 1700000001), sig));
}

class Manifest : public ::testing::Test {
 protected:
  const Identity signer = generate_identity();
  const std::string version = "1.4.0";
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

  std::string signature_hex(const std::string& v, const std::string& d) const {
    // Kept in a local so that the characters outlive the view handed to sign.
    const std::string text = manifest_signed_text(v, d);
    return to_hex(signer.sign({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  }
  bool verify(const std::string& v, const std::string& d, const std::string& sig) const {
    return verify_update_manifest_with_key(signer.public_key(), v, d, sig);
  }
};

TEST_F(Manifest, SignedTextGolden) {
  EXPECT_EQ(manifest_signed_text("1.4.0", "ab"), std::string(kUpdateLabel) + "|1.4.0|ab");
  // Empty fields still leave both separators in place.
  EXPECT_EQ(manifest_signed_text("", ""), std::string(kUpdateLabel) + "||");
}

TEST_F(Manifest, Checks) {
  const std::string good = signature_hex(version, digest);
  std::string upper = good, mixed = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < mixed.size(); i += 2)
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  // Swaps one character and keeps all 128, so the length can't be what causes a refusal. For the
  // changed digit, '0' becomes '1' and anything else '0', so the text differs whatever the fresh
  // key produced.
  auto with = [&](std::size_t pos, char c) {
    std::string s = good;
    s[pos] = c;
    return s;
  };
  struct Case {
    const char* what;
    std::string version, digest, signature;
    bool ok;
  };
  const Case cases[] = {
      {"lower case", version, digest, good, true},
      {"upper case", version, digest, upper, true},
      {"mixed case", version, digest, mixed, true},
      {"127 characters", version, digest, good.substr(0, 127), false},
      {"129 characters", version, digest, good + "0", false},
      {"empty", version, digest, "", false},
      {"a blank", version, digest, with(10, ' '), false},
      {"a sign", version, digest, with(10, '+'), false},
      {"a letter beyond f", version, digest, with(10, 'g'), false},
      {"one bit changed", version, digest, with(0, good[0] == '0' ? '1' : '0'), false},
      {"version changed", "1.4.1", digest, good, false},
      {"fields swapped", digest, version, good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.version, c.digest, c.signature), c.ok) << c.what;
  // Signed the other way round, it verifies only that way round.
  EXPECT_TRUE(verify(digest, version, signature_hex(digest, version)));
}

TEST_F(Manifest, KeyThatIsNotAPointRefuses) {
  // Little-endian for y = 2, which has no matching x on the curve.
  const PublicKey off_curve = hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_FALSE(verify_update_manifest_with_key(off_curve, version, digest, signature_hex(version, digest)));
}

TEST_F(Manifest, BuiltInKeyIsAPointAndRefusesOtherSigners) {
  // Checked first because a key that does not decode could refuse every signature, and the refusal
  // below would then say nothing about other signers.
  EXPECT_TRUE(ed25519_point_decodes(update_public_key()));
  EXPECT_FALSE(verify_update_manifest(version, digest, signature_hex(version, digest)));
}

}  // namespace
}  // namespace vokari::proto
