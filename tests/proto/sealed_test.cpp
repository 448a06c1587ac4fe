/*
 * Takes messages through sealing and opening. A payload is encoded, put in an envelope with
 * sender, recipient, counter and time, signed by the sender, and encrypted under the room's seal
 * key with the room id bound in; the result is a 24-byte nonce, the ciphertext and a 16-byte tag.
 * open_sealed reverses this and keeps the highest counter of a sender in the ReplayTable passed to
 * it, so the order of calls on one table matters. The fixture also builds envelopes by hand, to
 * reach combinations that an ordinary call to seal_message would not give.
 */
#include "src/proto/sealed.h"

#include <gtest/gtest.h>

#include <string>

#include "src/proto/crypto.h"
#include "src/proto/labels.h"
#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex;
using testkit::hex_array;
using testkit::to_hex;

// Consecutive bytes from base upwards; the cast wraps past 255. Bases 0 and 1 give two different
// secrets and so two rooms.
RoomSecret secret_of(std::uint8_t base) {
  RoomSecret s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

// GoogleTest builds a new fixture for each test, so these constants are derived afresh. The replay
// tables are locals of the tests, which keeps counters from carrying over. Alice is the usual
// sender, bob reads, and carol is the third person or the wrong signer.
class Sealed : public ::testing::Test {
 protected:
  const RoomKeys keys = derive_room_keys(secret_of(0));
  const RoomKeys other_room = derive_room_keys(secret_of(1));
  const Identity alice =
      identity_from_seed(hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const Identity bob =
      identity_from_seed(hex_array<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"));
  const Identity carol =
      identity_from_seed(hex_array<32>("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7"));
  // The recipient of messages meant for the whole room: bob opens them although this is not his
  // key.
  const PublicKey everyone{};
  // Serves both as the default time of sending and as the reader's clock, so a message is on time
  // unless a test shifts one of them, and no result depends on the real clock.
  static constexpr std::uint64_t kNow = 1700000000;

  // An envelope with the given fields, signed by `signer` over the given `sender`.
  Envelope envelope(const Identity& signer, const PublicKey& sender, const PublicKey& recipient, std::uint64_t counter,
                    std::uint64_t time, const Bytes& payload) const {
    Envelope e{sender, recipient, counter, time, payload, {}};
    // The room id is signed but is not a field of the envelope, so the reader has to supply it
    // from its own keys. The signature is filled in last because it covers the other fields.
    e.signature = signer.sign(envelope_signed_bytes(keys.room_id, sender, recipient, counter, time, payload));
    return e;
  }

  // Encrypts any plaintext as a sealed message of `room`.
  Bytes seal_plain(const RoomKeys& room, const Bytes& plain) const {
    Nonce24 nonce{};
    random_bytes(nonce);
    auto c = xchacha20poly1305_seal(room.seal_key, nonce, room.room_id, plain);
    // The nonce goes in front because the reader needs it to decrypt; the ciphertext that follows
    // already ends in its tag.
    Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), c->begin(), c->end());
    return out;
  }

  // The trailing bytes are added before encryption, so the tag covers them and they reach the
  // envelope decoder. The signature does not cover them.
  Bytes seal_envelope(const Envelope& e, Bytes trailing = {}) const {
    Bytes plain = encode_envelope(e);
    plain.insert(plain.end(), trailing.begin(), trailing.end());
    return seal_plain(keys, plain);
  }

  Bytes seal(const RoomPayload& p, std::uint64_t counter, std::uint64_t time = kNow,
             const PublicKey* to = nullptr) const {
    // A null recipient stands for everyone. The sender is fixed as alice, so tests that need
    // another one go through envelope().
    auto s = seal_message(keys, alice, to ? *to : everyone, counter, time, p);
    EXPECT_TRUE(s.has_value());
    return *s;
  }

  // Decrypts and decodes without the checks of signature, addressee, clock and counter. It takes
  // only messages sealed under keys, because both results are used without a test for failure.
  Envelope open_envelope(const Bytes& sealed) const {
    Nonce24 n;
    std::copy_n(sealed.begin(), 24, n.begin());
    auto plain = xchacha20poly1305_open(keys.seal_key, n, keys.room_id, ByteView(sealed).subspan(24));
    return *decode_envelope(*plain);
  }
};

TEST_F(Sealed, SignedBytesLayout) {
  const Bytes payload = hex("07 02");
  const Bytes b = envelope_signed_bytes(keys.room_id, alice.public_key(), bob.public_key(), 0x0102030405060708ull,
                                        1700000000, payload);
  // 15 bytes of label, 16 of room id, two keys of 32, and three 8-byte numbers make 119; the
  // payload follows. The offsets 15, 31, 63 and 95 below are the running sums.
  ASSERT_EQ(b.size(), 119u + payload.size());
  EXPECT_EQ(std::string(b.begin(), b.begin() + 15), kEnvelopeLabel);
  EXPECT_TRUE(std::equal(keys.room_id.begin(), keys.room_id.end(), b.begin() + 15));
  EXPECT_TRUE(std::equal(alice.public_key().begin(), alice.public_key().end(), b.begin() + 31));
  EXPECT_TRUE(std::equal(bob.public_key().begin(), bob.public_key().end(), b.begin() + 63));
  // Counter, time and payload length, each as eight little-endian bytes, unlike the varints of the
  // wire form: 1700000000 is 0x6553F100 and so starts 00 f1 53 65. Fixed widths and the length
  // leave just one way to split the signed bytes into fields.
  EXPECT_EQ(to_hex(ByteView(b).subspan(95, 24)),
            "0807060504030201"
            "00f1536500000000"
            "0200000000000000");
  EXPECT_EQ(b[119], 0x07);
  EXPECT_EQ(b[120], 0x02);
}

TEST_F(Sealed, GoldenVector) {
  const Nonce24 nonce = hex_array<24>("000102030405060708090a0b0c0d0e0f1011121314151617");
  // Ed25519 signatures are deterministic, so once the nonce is fixed the whole output can be
  // compared. The envelope takes 148 bytes: 64 of keys, 6 of counter, 5 of time, 1 + 7 of payload
  // and 1 + 64 of signature. With nonce and tag that makes 188.
  auto sealed =
      seal_message_with_nonce(keys, alice, bob.public_key(), 1700000000001ull, kNow, Control{Chat{"hola"}}, nonce);
  ASSERT_TRUE(sealed);
  // Nonce, then the encrypted envelope and its tag.
  EXPECT_EQ(to_hex(*sealed),
            "000102030405060708090a0b0c0d0e0f1011121314151617ee4ba81cc5e5e49e027809296be3fe5794038a283ff3d88a4c45"
            "f710d75dae1733846160214804fc0b14fa1afd6adf472035b239a7363bc9b40521616d100ccb62d964febf6d5e406975539b"
            "dc08c78e7e6dcfec55f917b9f06137524b595e8b5620392011cfb90949d12f23ebd13c1a640cb0c85c82399a4cc3ad41823f"
            "6db564e6b6456912f17b73a5f96485ddf052a1008e39ee7deb6675759a3f5430d8781cd307a0");
  ReplayTable table;
  auto opened = open_sealed(keys, bob.public_key(), kNow, table, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, RoomPayload(Control{Chat{"hola"}}));
  EXPECT_EQ(opened->sender, alice.public_key());
  EXPECT_EQ(opened->counter, 1700000000001ull) << "a receipt names the message by its counter";
}

TEST_F(Sealed, FreshNonceSameSignature) {
  const Bytes a = seal(Hello{"Ana"}, 5);
  const Bytes b = seal(Hello{"Ana"}, 5);
  EXPECT_NE(a, b);
  // The nonce is drawn anew for each sealing but is not among the signed bytes, so only the outer
  // layer differs.
  EXPECT_EQ(open_envelope(a).signature, open_envelope(b).signature);
  EXPECT_EQ(a.size(), 24u + 16u + encode_envelope(open_envelope(a)).size());
}

TEST_F(Sealed, PayloadSizeLimit) {
  // Control + Chat tags, a 3-byte length, then the text: 5 + n bytes.
  const RoomPayload at_limit = Control{Chat{std::string(kMaxSealedPayload - 5, 'a')}};
  const RoomPayload over = Control{Chat{std::string(kMaxSealedPayload - 4, 'a')}};
  // Guards the arithmetic above: if the limit moved to where the text length takes two or four
  // bytes, this would fail first and not the checks on sealing.
  ASSERT_EQ(encode_room_payload(at_limit).size(), kMaxSealedPayload);
  auto ok = seal_message(keys, alice, everyone, 1, kNow, at_limit);
  ASSERT_TRUE(ok);
  ReplayTable t;
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), kNow, t, *ok));
  auto too_large = seal_message(keys, alice, everyone, 2, kNow, over);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), SealError::TooLarge);
}

TEST_F(Sealed, InputSizeLimits) {
  // A crafted message of exactly the largest size (padding after the envelope is ignored).
  const Bytes env = encode_envelope(envelope(alice, alice.public_key(), everyone, 1, kNow, hex("06")));
  // Fills what nonce, tag and envelope leave of the limit. The envelope is measured first because
  // its varints decide its size.
  Bytes padding(kMaxSealedInput - 24 - 16 - env.size(), 0);
  const Bytes at_limit = seal_envelope(envelope(alice, alice.public_key(), everyone, 1, kNow, hex("06")), padding);
  ASSERT_EQ(at_limit.size(), kMaxSealedInput);
  ReplayTable t;
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), kNow, t, at_limit));

  // One byte more, and otherwise a genuine message. Counter 2 still takes one byte, so the size is
  // the only thing that can be refused.
  padding.push_back(0);
  const Bytes over = seal_envelope(envelope(alice, alice.public_key(), everyone, 2, kNow, hex("06")), padding);
  ReplayTable t2;
  EXPECT_EQ(open_sealed(keys, bob.public_key(), kNow, t2, over).error(), SealError::TooLarge);

  // Nonce and tag need 40 bytes, so 39 is the longest input that cannot hold both; 23 and 24 lie
  // on either side of a complete nonce.
  for (std::size_t n : {0, 23, 24, 39}) {
    EXPECT_EQ(open_sealed(keys, bob.public_key(), kNow, t2, Bytes(n, 0)).error(), SealError::Decrypt) << n;
  }
  EXPECT_EQ(t2.size(), 0u);
}

// Every refusal in the order of the checks: each message below also breaks every later
// check, so only the first failing check may be reported, and the table never changes.
TEST_F(Sealed, RefusalsInOrderLeaveTheTableUnchanged) {
  ReplayTable table;
  // Puts alice at counter 100, so that the counters 100 and 99 used below count as replays.
  ASSERT_TRUE(open_sealed(keys, bob.public_key(), kNow, table, seal(Leave{}, 100)));
  const ReplayTable before = table;

  const PublicKey off_curve = hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  const Bytes bad_payload = hex("09");
  // One second past the 300 that are allowed.
  const std::uint64_t skewed = kNow + 301;
  const std::uint64_t replayed = 100;
  Bytes flipped = seal(Leave{}, 101);
  // Index 30 lies behind the 24-byte nonce, in the ciphertext, so the tag no longer matches.
  flipped[30] ^= 0x01;

  struct Case {
    const char* what;
    Bytes sealed;
    SealError error;
  };
  // The rows follow the order of checks: size, decryption, envelope, signature, addressee, clock,
  // counter and last the payload. "For someone else" carries carol's address, a skewed time, a
  // used counter and an undecodable payload, and must still report NotForMe. When a check is
  // moved, the rows between its old and new place change their result.
  const Case cases[] = {
      {"oversized garbage", Bytes(kMaxSealedInput + 1, 0xAA), SealError::TooLarge},
      {"short", Bytes(23, 0), SealError::Decrypt},
      {"other room",
       [&] {
         // Sealed under the other room's keys, so it must already fail to decrypt, before its
         // recipient, time or counter are looked at.
         auto s = seal_message(other_room, alice, carol.public_key(), replayed, skewed, Leave{});
         return *s;
       }(),
       SealError::Decrypt},
      {"flipped byte", flipped, SealError::Decrypt},
      {"not an envelope", seal_plain(keys, hex("01 02 03")), SealError::Decode},
      {"signature of 63 bytes",
       [&] {
         Bytes plain =
             encode_envelope(envelope(alice, alice.public_key(), carol.public_key(), replayed, skewed, bad_payload));
         // The signature is the last 64 bytes and its length stands just before, at size - 65.
         // With 63 there, one byte is left over, and since bytes after an envelope are ignored,
         // only a check for exactly 64 refuses this.
         plain[plain.size() - 65] = 63;  // the signature's length byte
         return seal_plain(keys, plain);
       }(),
       SealError::Decode},
      {"sender not a point",
       seal_envelope(envelope(alice, off_curve, carol.public_key(), replayed, skewed, bad_payload)),
       SealError::BadSignature},
      {"signed by another key",
       seal_envelope(envelope(carol, alice.public_key(), carol.public_key(), replayed, skewed, bad_payload)),
       SealError::BadSignature},
      {"signature over other fields",
       [&] {
         Envelope e = envelope(alice, alice.public_key(), carol.public_key(), replayed, skewed, bad_payload);
         // Turns the signed counter 100 into 1100. That number would be new to the table, so the
         // signature is what has to stop it.
         e.counter += 1000;
         return seal_envelope(e);
       }(),
       SealError::BadSignature},
      {"for someone else",
       seal_envelope(envelope(alice, alice.public_key(), carol.public_key(), replayed, skewed, bad_payload)),
       SealError::NotForMe},
      {"clock ahead",
       seal_envelope(envelope(alice, alice.public_key(), bob.public_key(), replayed, skewed, bad_payload)),
       SealError::ClockSkew},
      {"clock behind", seal_envelope(envelope(alice, alice.public_key(), everyone, replayed, kNow - 301, bad_payload)),
       SealError::ClockSkew},
      {"replayed counter", seal_envelope(envelope(alice, alice.public_key(), everyone, replayed, kNow, bad_payload)),
       SealError::Replay},
      {"older counter", seal_envelope(envelope(alice, alice.public_key(), everyone, 99, kNow, hex("06"))),
       SealError::Replay},
      {"payload does not decode", seal_envelope(envelope(alice, alice.public_key(), everyone, 101, kNow, bad_payload)),
       SealError::Decode},
  };
  for (const auto& c : cases) {
    auto r = open_sealed(keys, bob.public_key(), kNow, table, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    // Compared after each row, so the row that disturbed the table is the one named.
    EXPECT_EQ(table, before) << c.what;
  }
  // The counter of the undecodable payload was not used up.
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), kNow, table, seal(Leave{}, 101)));
  EXPECT_EQ(table.highest(alice.public_key()), 101u);
}

TEST_F(Sealed, ClockWindowIsInclusive) {
  // One table serves the whole test, so the counters rise from 1 to 5 and a replay cannot be what
  // refuses a message.
  ReplayTable t;
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), kNow, t, seal(Leave{}, 1, kNow + 300)));
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), kNow, t, seal(Leave{}, 2, kNow - 300)));
  EXPECT_EQ(open_sealed(keys, bob.public_key(), kNow, t, seal(Leave{}, 3, kNow + 301)).error(), SealError::ClockSkew);
  // Times near zero do not wrap around.
  EXPECT_TRUE(open_sealed(keys, bob.public_key(), 0, t, seal(Leave{}, 4, 300)));
  // Read as a signed number the largest time would be -1, one second from this clock; it has to
  // count as far in the future.
  EXPECT_EQ(open_sealed(keys, bob.public_key(), 0, t, seal(Leave{}, 5, ~std::uint64_t{0})).error(),
            SealError::ClockSkew);
}

TEST_F(Sealed, AddresseeAndCounters) {
  ReplayTable relay, media;
  const PublicKey me = bob.public_key();
  // First message of a sender: accepted whatever its counter.
  EXPECT_TRUE(open_sealed(keys, me, kNow, relay, seal(Leave{}, 0)));
  // Addressed to bob himself and not to everyone. The jump from 0 to 10 shows that counters may
  // leave gaps; they just have to rise.
  EXPECT_TRUE(open_sealed(keys, me, kNow, relay, seal(Leave{}, 10, kNow, &me)));
  EXPECT_EQ(open_sealed(keys, me, kNow, relay, seal(Leave{}, 10)).error(), SealError::Replay);
  EXPECT_EQ(open_sealed(keys, me, kNow, relay, seal(Leave{}, 9)).error(), SealError::Replay);
  EXPECT_TRUE(open_sealed(keys, me, kNow, relay, seal(Leave{}, 11)));
  // The other road keeps its own table.
  EXPECT_TRUE(open_sealed(keys, me, kNow, media, seal(Leave{}, 10)));
  EXPECT_EQ(relay.highest(alice.public_key()), 11u);
  EXPECT_EQ(media.highest(alice.public_key()), 10u);
  // Addressed to a third person.
  const PublicKey third = carol.public_key();
  // Counter 12 would be new, so only the recipient can cause the refusal.
  EXPECT_EQ(open_sealed(keys, me, kNow, relay, seal(Leave{}, 12, kNow, &third)).error(), SealError::NotForMe);
}

TEST_F(Sealed, TrailingBytesAreIgnored) {
  ReplayTable t;
  Bytes payload = encode_room_payload(Control{Chat{"hi"}});
  // This byte lies inside the payload's length and is signed with it, while the FF FF below
  // follows the envelope and is not. The two tails are skipped by different decoders.
  payload.push_back(0xFF);
  auto opened =
      open_sealed(keys, bob.public_key(), kNow, t,
                  seal_envelope(envelope(alice, alice.public_key(), everyone, 1, kNow, payload), hex("FF FF")));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, RoomPayload(Control{Chat{"hi"}}));
}

TEST(Envelope, WireForm) {
  Envelope e;
  e.sender.fill(1);
  e.recipient.fill(2);
  e.counter = 300;
  e.time = 1700000000;
  e.payload = hex("07 02");
  e.signature.fill(3);
  const Bytes b = encode_envelope(e);
  // In order: sender, recipient, counter, time, payload length, payload, signature length and
  // signature, 139 bytes in all.
  ASSERT_EQ(b.size(), 32u + 32 + 2 + 5 + 1 + 2 + 1 + 64);
  // Starts behind the two keys: the counter 300 as ac 02, the time in five varint bytes, the
  // length 02 with its payload 07 02, and 40, which is 64, the length of the signature.
  EXPECT_EQ(to_hex(ByteView(b).subspan(64, 11)),
            "ac02"
            "80e2cfaa06"
            "020702"
            "40");
  EXPECT_EQ(decode_envelope(b), e);
  // Without its last byte the signature has 63 of the 64 bytes it announces.
  EXPECT_EQ(decode_envelope(ByteView(b).first(b.size() - 1)).error(), DecodeError::Truncated);
}

}  // namespace
}  // namespace vokari::proto
