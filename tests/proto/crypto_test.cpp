/*
 * Checks Ed25519, HKDF-SHA256, SHA-256, XChaCha20-Poly1305 and random-byte functions against
 * published vectors, edge cases and second implementations. The vector tests feed fixed hex input
 * and compare exact bytes. Ed25519 point decoding is also compared with a decoder built on OpenSSL
 * big numbers, and verification with OpenSSL's own verifier; both sides must give the same yes or
 * no. Crafted signatures are put together from libsodium scalar and point arithmetic by
 * hash_scalar, sign_by_hand and small_order_points. The generators behind these comparisons have
 * fixed seeds, so a failing input comes back on the next run.
 */
#include "src/proto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "src/proto/keys.h"
#include "tests/support/hex.h"

namespace vokari::proto {
namespace {

using testkit::hex;
using testkit::hex_array;
using testkit::to_hex;

// RFC 8032 section 7.1: seed, public key, message, signature.
struct Rfc8032Case {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const Rfc8032Case kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    const Identity id = identity_from_seed(hex_array<32>(c.seed));
    EXPECT_EQ(to_hex(id.public_key()), c.public_key) << c.name;
    const Bytes msg = hex(c.message);
    // Ed25519 draws no randomness when signing: the nonce is derived from the seed and the
    // message. That is why the signature can be compared byte for byte.
    const Signature sig = id.sign(msg);
    EXPECT_EQ(to_hex(sig), c.signature) << c.name;
    EXPECT_TRUE(ed25519_verify(id.public_key(), msg, sig)) << c.name;
    Bytes other = msg;
    // The extra zero byte makes a different message even for TEST 1, whose empty message becomes
    // the single byte 00.
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(id.public_key(), other, sig)) << c.name;
  }
}

// Both S and S + L satisfy the curve equation, because L times the base point is the identity.
// Without a range check on S, one accepted signature could be turned into a second one for the
// same message.
TEST(Ed25519, VerifyRefusesScalarNotBelowGroupOrder) {
  const auto& c = kRfc8032[0];
  const PublicKey pk = hex_array<32>(c.public_key);
  Signature sig = hex_array<64>(c.signature);
  // The untouched signature has to pass first, or the refusal at the end could be due to the key
  // or R instead of S.
  ASSERT_TRUE(ed25519_verify(pk, {}, sig));
  // S + L is the same scalar modulo L but must be refused.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  // Adds L to S in place, byte by byte from the low end; S is the second half of the signature. v
  // is at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned v = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  // The sum still fits in 32 bytes: the top bytes are 0x0b and 0x10, which give about 0x1b. Had a
  // carry been lost, S would be another scalar and the refusal below would prove nothing.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(pk, {}, sig));
}

// An encoding holds y in its low 255 bits, little-endian, and the sign of x in the top bit of byte
// 31. The table covers three reasons to refuse: y is not below p, no x fits that y, or x is 0
// while the sign bit is set.
TEST(Ed25519, PointDecodingCases) {
  // p = 2^255 - 19, little-endian.
  const std::string p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  struct Case {
    const char* what;
    std::string key;
    bool ok;
  };
  // Setting the sign bit adds 0x80 to the last byte, so 0x66 becomes 0xe6 for the base point and
  // 0x7f becomes 0xff for y = -1. As -1 is p - 1, its first byte is 0xec where p has 0xed.
  const Case cases[] = {
      {"RFC public key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"identity (y = 1)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1 with sign bit (x = 0)", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = -1 with sign bit (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p (non-canonical 0)", p, false},
      {"y = p + 1 (non-canonical 1)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 0 (x^2 = -1, a square)", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 2 (off the curve)", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"base point, other sign", "58666666666666666666666666666666666666666666666666666666666666e6", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ed25519_point_decodes(hex_array<32>(c.key)), c.ok) << c.what;
  }
}

// A reference decoder over OpenSSL's big numbers, to compare with on random encodings.
bool reference_point_decodes(const PublicKey& key) {
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  auto bn = [] { return std::unique_ptr<BIGNUM, decltype(&BN_free)>(BN_new(), BN_free); };
  auto p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x = bn(), e = bn(), one = bn();
  BN_one(one.get());
  // A new BIGNUM is zero, so setting bit 255 and taking away 19 gives p = 2^255 - 19.
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  // Works on a copy, since the sign bit must be cleared before y is read and the bytes reversed:
  // BN_bin2bn expects the most significant byte first.
  PublicKey be = key;
  const bool sign = be[31] >> 7;
  be[31] &= 0x7F;
  std::reverse(be.begin(), be.end());
  BN_bin2bn(be.data(), 32, y.get());
  // Refuses instead of reducing; otherwise y = p would pass as 0 and one point would have two
  // encodings.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  // p - 121665 is -121665 modulo p, written as a non-negative number.
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // The curve equation -x^2 + y^2 = 1 + d x^2 y^2, solved for x^2, gives u = y^2 - 1 over v = d
  // y^2 + 1.
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  // v is never zero modulo p: that would need d y^2 = -1, but -1 is a square for this p and d is
  // not. The inverse taken next therefore exists.
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // x^2 = u / v; a square root exists when (u/v)^((p-1)/2) is 0 or 1.
  BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(t.get(), u.get(), t.get(), p.get(), ctx.get());
  // x is 0 here, which happens for y = 1 and y = -1, and only a clear sign bit is accepted. For
  // other points the sign has no say, because x and -x are both roots.
  if (BN_is_zero(t.get())) return !sign;
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  // Euler's criterion: the power is 1 for a non-zero square and p - 1 for a non-square.
  BN_mod_exp(x.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(x.get());
}

TEST(Ed25519, PointDecodingAgreesWithReference) {
  std::mt19937_64 rng(12345);
  int valid = 0;
  for (int i = 0; i < 2000; ++i) {
    PublicKey k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    // Every few rounds, push y near p to exercise the canonical check and reduction.
    if (i % 10 == 0) {
      // Only 19 values of y lie from p to 2^255 - 1, so plain random bytes would hardly ever hit
      // one. With the higher bits of y all set, a low byte of 0xD0 to 0xEC stays below p and 0xED
      // to 0xFF reaches p or more. The OR on byte 31 keeps its random sign bit.
      std::fill(k.begin() + 1, k.begin() + 31, 0xFF);
      k[31] |= 0x7F;
      k[0] = static_cast<std::uint8_t>(0xD0 + rng() % 0x30);
    }
    const bool ours = ed25519_point_decodes(k);
    ASSERT_EQ(ours, reference_point_decodes(k)) << to_hex(k);
    valid += ours;
  }
  // Agreement alone would also hold if both decoders accepted, or refused, everything; the bounds
  // rule that out.
  EXPECT_GT(valid, 500);  // about half of all encodings are points
  EXPECT_LT(valid, 1500);
}

// ---- verification against the reference implementation of the rules ----------------------

// OpenSSL's verification applies the rules exactly (S < L, cofactorless on the encoded R,
// any key that decodes, small order included).
bool reference_verify(const PublicKey& key, ByteView message, const Signature& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An empty view may carry a null pointer, so OpenSSL gets the address of a real byte along with
  // length 0.
  static const std::uint8_t empty = 0;
  // The digest argument is null because Ed25519 does its own hashing. Only a return of 1 means
  // valid; 0 and negative error codes both count as refusal.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.empty() ? &empty : message.data(),
                          message.size()) == 1;
}

using Scalar = std::array<std::uint8_t, 32>;

// Computes k in [S]B = R + [k]A: SHA-512 over R, the encoded key and the message in that order,
// with the 64-byte digest reduced modulo L. The key passed in must be the encoding the verifier
// will see, or the two sides get different values of k.
Scalar hash_scalar(ByteView r, const PublicKey& a, ByteView m) {
  crypto_hash_sha512_state st;
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, a.data(), a.size());
  crypto_hash_sha512_update(&st, m.data(), m.size());
  crypto_hash_sha512_final(&st, h.data());
  Scalar k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// A signature made by hand: R = [r]B and S = r + k a (mod L) for the key `a_point`.
Signature sign_by_hand(const Scalar& r, const Scalar& a, const PublicKey& a_point, ByteView m) {
  Signature sig{};
  // ASSERT cannot be used in a function that returns a value, hence EXPECT. The noclamp call takes
  // r as it is; clamping would change its bits, and R would no longer match the r that goes into
  // S.
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()), 0);
  // R has to be in the first half of sig by now, since k is hashed over it.
  const Scalar k = hash_scalar(ByteView(sig).first(32), a_point, m);
  Scalar ka{};
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), a.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ka.data());
  return sig;
}

// The eight points of small order (x = 0 only with the sign bit clear).
std::vector<PublicKey> small_order_points() {
  std::vector<PublicKey> out;
  for (const char* y : {"0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                        "0000000000000000000000000000000000000000000000000000000000000000",
                        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
                        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    // The plain encoding is added unconditionally, the one with the sign bit only if it decodes. y
    // = 1 and y = -1 yield one point each and the other three yield two, so 1 + 1 + 2 + 2 + 2 = 8.
    // The identity goes in first, and the crafted-signature test relies on finding it at index 0.
    PublicKey p = hex_array<32>(y);
    out.push_back(p);
    p[31] |= 0x80;
    if (ed25519_point_decodes(p)) out.push_back(p);
  }
  return out;
}

TEST(Ed25519, TheSmallOrderPointsAreEightAndOfSmallOrder) {
  const auto points = small_order_points();
  ASSERT_EQ(points.size(), 8u);
  const PublicKey identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  for (const PublicKey& p : points) {
    ASSERT_TRUE(ed25519_point_decodes(p)) << to_hex(p);
    PublicKey q = p;
    // Adding q to itself doubles it, so three rounds give 2P, 4P and 8P.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(crypto_core_ed25519_add(q.data(), q.data(), q.data()), 0);
    EXPECT_EQ(q, identity) << to_hex(p);  // [8]P is the identity
  }
}

// The verifier takes a fast path; every answer must still be the rules' answer, on honest
// signatures, tampered ones, and the crafted ones that only the rules accept: keys and R of
// small order, keys of mixed order.
TEST(Ed25519, VerificationAgreesWithTheRulesOnCraftedSignatures) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(777);
  // Reducing 64 random bytes modulo L keeps the scalar below L with almost no bias. An S of L or
  // more would be refused for its range, before the curve equation could matter.
  auto random_scalar = [&] {
    std::array<std::uint8_t, 64> wide{};
    for (auto& b : wide) b = static_cast<std::uint8_t>(rng());
    Scalar s{};
    crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
    return s;
  };
  int accepted = 0, compared = 0;
  // Counts a case only once both verifiers agree on it. ASSERT leaves just the lambda, so the
  // loops go on with further cases after a mismatch.
  auto check = [&](const PublicKey& key, ByteView m, const Signature& sig, const char* what) {
    const bool want = reference_verify(key, m, sig);
    ASSERT_EQ(ed25519_verify(key, m, sig), want) << what << " key " << to_hex(key) << " sig " << to_hex(sig);
    accepted += want;
    ++compared;
  };
  Bytes m = {1, 2, 3};

  // Honest keys, then tampered R, S, message, and S + L.
  for (int i = 0; i < 50; ++i) {
    Key32 seed{};
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    const Identity id = identity_from_seed(seed);
    m.push_back(static_cast<std::uint8_t>(i));
    Signature sig = id.sign(m);
    check(id.public_key(), m, sig, "honest");
    Signature bad_r = sig;
    // Over 50 rounds i % 32 reaches each byte of R, the first 18 of them twice. The change to S
    // moves along its half in the same way.
    bad_r[i % 32] ^= 1;
    check(id.public_key(), m, bad_r, "tampered R");
    Signature bad_s = sig;
    bad_s[32 + i % 32] ^= 4;
    check(id.public_key(), m, bad_s, "tampered S");
  }

  const auto small = small_order_points();
  const Scalar zero{};
  for (const PublicKey& t : small) {
    // A key of small order: [S]B = R + [k]T holds with R = [S]B whenever [k]T is the
    // identity, which some messages give.
    for (int i = 0; i < 24; ++i) {
      // The longer message gives a new k each round. For a point of order 8 about one k in eight
      // is a multiple of 8 and makes [k]T vanish; for the identity each k does.
      m.push_back(static_cast<std::uint8_t>(i));
      const Scalar s = random_scalar();
      Signature sig{};
      ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), s.data()), 0);
      std::copy(s.begin(), s.end(), sig.begin() + 32);
      check(t, m, sig, "small-order key");
    }
    // R of small order with S = 0 under the identity key, and under the same small point.
    Signature sig{};
    std::copy(t.begin(), t.end(), sig.begin());
    std::copy(zero.begin(), zero.end(), sig.begin() + 32);
    // With S = 0 the left side is the identity, so under the identity key only R = identity
    // satisfies the equation. Under t itself, R + [k]t has to vanish.
    check(small[0], m, sig, "small-order R, identity key");
    check(t, m, sig, "small-order R and key");
  }

  // Keys of mixed order: an honest key plus a point of small order, signed by hand; the
  // equation holds exactly when [k]T is the identity.
  for (int i = 0; i < 64; ++i) {
    const Scalar a = random_scalar();
    PublicKey a_point{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a_point.data(), a.data()), 0);
    PublicKey mixed{};
    // 64 rounds over 8 points use each one eight times. The signer works with a alone, so
    // verification is left with the extra term [k]T.
    ASSERT_EQ(
        crypto_core_ed25519_add(mixed.data(), a_point.data(), small[static_cast<std::size_t>(i) % small.size()].data()),
        0);
    m.push_back(static_cast<std::uint8_t>(i));
    check(mixed, m, sign_by_hand(random_scalar(), a, mixed, m), "mixed-order key");
    // R of mixed order under an honest key: R' = R + T breaks the equation unless T = 0.
    Signature sig = sign_by_hand(random_scalar(), a, a_point, m);
    check(a_point, m, sig, "hand-signed");
  }
  // 148 acceptances follow from the construction: 50 honest, 64 hand-signed, 24 + 2 under the
  // identity key and 8 mixed keys whose added point is the identity. Going above 150 needs cases
  // where another small point dropped out of the equation.
  EXPECT_GT(accepted, 150);       // honest and crafted acceptances were compared
  EXPECT_LT(accepted, compared);  // and refusals
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    const char* prk;
    const char* okm;
  };
  // Both ends are included, so range(0x00, 0x0c) gives 13 bytes. The counter is an int because an
  // 8-bit one would wrap to 0 after 0xff and never end.
  auto range = [](int from, int to) {
    Bytes b;
    for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  const Case cases[] = {
      {"case 1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3",
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The table lists ikm before salt, but extract takes the salt first. Both are Bytes, so
    // swapping them would still compile.
    const Sha256Digest prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk), c.prk) << c.name;
    // The buffer's size sets how much expand writes, so it is taken from the expected hex: 84
    // digits mean 42 bytes.
    Bytes okm(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(hkdf_sha256_expand(prk, c.info, okm)) << c.name;
    EXPECT_EQ(to_hex(okm), c.okm) << c.name;
  }
  Sha256Digest prk{};
  // HKDF numbers its blocks with a single byte, which limits output to 255 blocks of 32 bytes, or
  // 8160. One byte more must be refused.
  Bytes too_long(255 * 32 + 1);
  EXPECT_FALSE(hkdf_sha256_expand(prk, {}, too_long));
}

TEST(Sha256, KnownDigest) {
  const std::string abc = "abc";
  EXPECT_EQ(to_hex(sha256({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(XChaCha20Poly1305, DraftA31Vector) {
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const Bytes plain(text.begin(), text.end());
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Key32 key = hex_array<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce24 nonce = hex_array<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
      "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13"
      "b52e"
      "c0875924c1c7987947deafd8780acf49";
  // The sealed result is the ciphertext followed by the 16-byte tag, which is the last line of the
  // expected hex.
  auto sealed = xchacha20poly1305_seal(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), expected);
  auto opened = xchacha20poly1305_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  (*sealed)[10] ^= 1;
  // One flipped ciphertext bit no longer matches the tag, so open must return nothing instead of
  // altered text.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, *sealed));
  // 15 bytes cannot hold even the 16-byte tag. Without a length check, 15 - 16 would wrap around
  // in unsigned arithmetic.
  EXPECT_FALSE(xchacha20poly1305_open(key, nonce, aad, Bytes(15)));
}

bool fail_fill(std::span<std::uint8_t>) { return false; }
bool fill_ones(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), 1);
  return true;
}

TEST(Random, FallsBackToSecondSourceThenStops) {
  std::array<std::uint8_t, 8> buf{};
  // fail_fill leaves the buffer untouched, so the ones can only come from the second source.
  secure_random::random_bytes_from(buf, fail_fill, fill_ones);
  EXPECT_EQ(buf[0], 1);
  // With both sources failing, the process must end instead of handing back a buffer without
  // random bytes. EXPECT_DEATH runs the call in a child process and matches its error output.
  EXPECT_DEATH(secure_random::random_bytes_from(buf, fail_fill, fail_fill), "secure random source failed");
  // Both real sources work here and give different output each time.
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(secure_random::fill_getrandom(a));
  ASSERT_TRUE(secure_random::fill_urandom(b));
  // Two random 32-byte outputs are equal with probability 2^-256, whereas two buffers left at zero
  // would match.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vokari::proto
