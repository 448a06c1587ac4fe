#include "media/e2ee/data_packet_cipher.h"
#include "media/e2ee/frame_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <random>
#include <thread>

#include "common_video/h264/h264_common.h"
#include "common_video/h264/pps_parser.h"
#include "common_video/h264/sps_parser.h"
#include "utils/hkdf.h"

namespace vokari::media {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<KeyRing> ring_with(std::string_view key, KeyProviderOptions options = default_key_provider_options()) {
  auto ring = std::make_shared<KeyRing>(std::move(options));
  EXPECT_TRUE(ring->set_shared_key(0, bytes_of(key)));
  return ring;
}

// Owned copies of the results, for the checks below (each call has a fresh buffer).
std::expected<Bytes, FrameCryptError> encrypt_frame(const KeyRing& keys, IvSequence& ivs, FrameCodec codec,
                                                    std::uint8_t key_index, ByteView frame) {
  Bytes buffer;
  auto out = media::encrypt_frame(keys, ivs, codec, key_index, frame, buffer);
  if (!out) return std::unexpected(out.error());
  return Bytes(out->begin(), out->end());
}

struct OwnedFrame {
  Bytes data;
  bool ratcheted = false;
};
std::expected<OwnedFrame, FrameCryptError> decrypt_frame(KeyRing& keys, FrameCodec codec, ByteView frame) {
  Bytes buffer;
  auto out = media::decrypt_frame(keys, codec, frame, buffer);
  if (!out) return std::unexpected(out.error());
  return OwnedFrame{Bytes(out->data.begin(), out->data.end()), out->ratcheted};
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// ---- primitives -------------------------------------------------------------------------

TEST(CryptPrimitives, HkdfMatchesTheReferenceVector) {
  // RFC 5869, test case 1.
  Bytes ikm(22, 0x0b);
  Bytes salt = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  const Bytes info = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  Bytes okm(42);
  ASSERT_TRUE(hkdf_sha256(salt, ikm, info, okm));
  const Bytes expected = {0x3c, 0xb2, 0x5f, 0x25, 0xfa, 0xac, 0xd5, 0x7a, 0x90, 0x43, 0x4f, 0x64, 0xd0, 0x36,
                          0x2f, 0x2a, 0x2d, 0x2d, 0x0a, 0x90, 0xcf, 0x1a, 0x5a, 0x4c, 0x5d, 0xb0, 0x2d, 0x56,
                          0xec, 0xc4, 0xc5, 0xbf, 0x34, 0x00, 0x72, 0x08, 0xd5, 0xb8, 0x87, 0x18, 0x58, 0x65};
  EXPECT_EQ(okm, expected);
}

TEST(CryptPrimitives, GcmAuthenticatesCiphertextAndAssociatedData) {
  AesKey key{};
  key[0] = 1;
  Bytes iv(12, 7), aad = bytes_of("header"), pt = bytes_of("the payload");
  Bytes sealed;
  ASSERT_TRUE(gcm_seal(key, iv, aad, pt, sealed));
  ASSERT_EQ(sealed.size(), pt.size() + kTagLength);
  Bytes out;
  ASSERT_TRUE(gcm_open(key, iv, aad, sealed, out));
  EXPECT_EQ(out, pt);
  Bytes bad_aad = bytes_of("Header");
  out.clear();
  EXPECT_FALSE(gcm_open(key, iv, bad_aad, sealed, out));
  EXPECT_TRUE(out.empty());
  sealed[0] ^= 1;
  EXPECT_FALSE(gcm_open(key, iv, aad, sealed, out));
}

TEST(CryptPrimitives, DefaultOptionsAreTheRoomOptions) {
  KeyProviderOptions o = default_key_provider_options();
  EXPECT_EQ(o.ratchet_salt.size(), 20u);
  EXPECT_EQ(o.ratchet_window_size, 16);
  EXPECT_EQ(o.failure_tolerance, -1);
  EXPECT_EQ(o.key_ring_size, 16);
  EXPECT_FALSE(o.discard_frame_when_cryptor_not_ready);
  EXPECT_EQ(encryption_algorithm_from_code(7), EncryptionAlgorithm::AesGcm);
  EXPECT_EQ(encryption_algorithm_from_code(1), EncryptionAlgorithm::AesCbc);
}

// ---- key ring ---------------------------------------------------------------------------

TEST(KeyRing, SetKeyRefusesIndicesOutsideTheRingAndEmptyKeys) {
  KeyRing ring(default_key_provider_options());
  EXPECT_FALSE(ring.set_shared_key(-1, bytes_of("k")));
  EXPECT_FALSE(ring.set_shared_key(16, bytes_of("k")));
  EXPECT_FALSE(ring.set_shared_key(0, {}));
  EXPECT_FALSE(ring.key(0).has_value());
  EXPECT_TRUE(ring.set_shared_key(15, bytes_of("k")));
  EXPECT_EQ(ring.current_key_index(), 15);
  EXPECT_FALSE(ring.ratchet_shared_key(3).has_value());
}

TEST(KeyRing, KeysDependOnMaterialAndSaltAndRatchetTheSameEverywhere) {
  auto a = ring_with("media key");
  auto b = ring_with("media key");
  EXPECT_EQ(a->key(0)->aes_key, b->key(0)->aes_key);
  EXPECT_NE(a->key(0)->aes_key, ring_with("other key")->key(0)->aes_key);
  KeyProviderOptions salted = default_key_provider_options();
  salted.ratchet_salt = bytes_of("another-salt-2020202");
  EXPECT_NE(a->key(0)->aes_key, ring_with("media key", salted)->key(0)->aes_key);

  auto r1 = a->ratchet_shared_key(0);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->size(), 32u);
  EXPECT_EQ(*r1, *b->ratchet_shared_key(0));
  EXPECT_EQ(a->key(0)->aes_key, b->key(0)->aes_key);
  EXPECT_EQ(*a->export_shared_key(0), *r1);
}

TEST(KeyRing, SifTrailerIsRecognisedOnlyAtTheEnd) {
  KeyRing ring(default_key_provider_options());
  Bytes frame = bytes_of("payload-TRAILER");
  EXPECT_FALSE(ring.has_sif_trailer(frame));
  ring.set_sif_trailer(bytes_of("TRAILER"));
  EXPECT_TRUE(ring.has_sif_trailer(frame));
  EXPECT_FALSE(ring.has_sif_trailer(bytes_of("TRAILER-payload")));
  EXPECT_FALSE(ring.has_sif_trailer(bytes_of("AILER")));
}

// ---- layout -----------------------------------------------------------------------------

TEST(FrameLayout, ParserRefusals) {
  auto ring = ring_with("k");
  IvSequence ivs;
  auto good = encrypt_frame(*ring, ivs, FrameCodec::Audio, 0, bytes_of("opus frame"));
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 10 + kFrameTrailerLength);
  EXPECT_EQ((*good)[good->size() - 2], 12);
  EXPECT_EQ((*good)[good->size() - 1], 0);

  struct Case {
    const char* name;
    Bytes frame;
    LayoutError error;
  };
  Bytes bad_iv = *good;
  bad_iv[bad_iv.size() - 2] = 16;
  Bytes bad_index = *good;
  bad_index[bad_index.size() - 1] = 16;
  const Case cases[] = {
      {"short", Bytes(kFrameTrailerLength - 1, 12), LayoutError::ShortFrame},
      {"empty", Bytes{}, LayoutError::ShortFrame},
      {"iv length 16", bad_iv, LayoutError::BadIvLength},
      {"key index beyond the ring", bad_index, LayoutError::UnknownKeyIndex},
  };
  for (const Case& c : cases) {
    auto parsed = parse_frame_layout(c.frame, 1, ring->ring_size());
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name;
    auto dec = decrypt_frame(*ring, FrameCodec::Audio, c.frame);
    ASSERT_FALSE(dec) << c.name;
    EXPECT_EQ(dec.error().state, FrameCryptionState::DecryptionFailed) << c.name;
    EXPECT_EQ(dec.error().reason, to_string(c.error)) << c.name;
  }
  auto parsed = parse_frame_layout(*good, 1, ring->ring_size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.size(), 1u);
  EXPECT_EQ(parsed->sealed.size(), 9 + kTagLength);
}

TEST(FrameLayout, CodecHeadersStayClearAndRoundTrip) {
  auto ring = ring_with("k");
  IvSequence ivs;
  Bytes vp8_key = random_bytes(500, 1);
  vp8_key[0] &= 0xfe;
  Bytes vp8_delta = random_bytes(500, 2);
  vp8_delta[0] |= 0x01;
  // Frames of other codecs whose first bytes are those of an H.264 start code (a VP8 key
  // frame's tag, say): their codec decides their form, not those bytes.
  auto starting_with = [](Bytes head, Bytes rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  const Bytes vp8_start_code = starting_with({0x00, 0x00, 0x01, 0x9d, 0x01, 0x2a}, random_bytes(300, 5));
  const Bytes vp9_start_code = starting_with({0x00, 0x00, 0x00, 0x01, 0x09}, random_bytes(300, 6));
  const Bytes av1_start_code = starting_with({0x00, 0x00, 0x01, 0x0c}, random_bytes(300, 7));
  struct Case {
    const char* name;
    FrameCodec codec;
    Bytes frame;
    std::size_t clear;
  };
  const Case cases[] = {
      {"opus", FrameCodec::Audio, random_bytes(120, 3), 1},
      {"vp8 key", FrameCodec::Vp8, vp8_key, 10},
      {"vp8 delta", FrameCodec::Vp8, vp8_delta, 3},
      {"vp8 shorter than its header", FrameCodec::Vp8, Bytes{0x10, 0x02, 0x00, 0x9d, 0x01}, 5},
      {"vp9", FrameCodec::Vp9, random_bytes(300, 4), 0},
      {"vp8 key starting like a start code", FrameCodec::Vp8, vp8_start_code, 10},
      {"vp9 starting like a start code", FrameCodec::Vp9, vp9_start_code, 0},
      {"av1 starting like a start code", FrameCodec::Av1, av1_start_code, 0},
      {"empty audio", FrameCodec::Audio, Bytes{}, 0},
  };
  for (const Case& c : cases) {
    auto enc = encrypt_frame(*ring, ivs, c.codec, 0, c.frame);
    ASSERT_TRUE(enc) << c.name;
    ASSERT_EQ(enc->size(), c.frame.size() + kFrameTrailerLength) << c.name;
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + c.clear, enc->begin())) << c.name;
    if (c.frame.size() > c.clear + 8) {
      EXPECT_FALSE(std::equal(c.frame.begin() + c.clear, c.frame.end(), enc->begin() + c.clear)) << c.name;
    }
    auto dec = decrypt_frame(*ring, c.codec, *enc);
    ASSERT_TRUE(dec) << c.name << ": " << dec.error().reason;
    EXPECT_EQ(dec->data, c.frame) << c.name;
    EXPECT_FALSE(dec->ratcheted);
    if (c.clear > 0) {
      Bytes tampered = *enc;
      tampered[0] ^= 0x40;  // clear header bytes are authenticated
      auto bad = decrypt_frame(*ring, c.codec, tampered);
      ASSERT_FALSE(bad) << c.name;
      EXPECT_EQ(bad.error().state, FrameCryptionState::DecryptionFailed);
    }
  }
}

TEST(FrameLayout, WrongOrMissingKeyIsReported) {
  auto sender = ring_with("right key");
  auto other = ring_with("wrong key");
  KeyRing empty(default_key_provider_options());
  IvSequence ivs;
  auto enc = encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, random_bytes(80, 5));
  ASSERT_TRUE(enc);
  auto bad = decrypt_frame(*other, FrameCodec::Audio, *enc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().state, FrameCryptionState::DecryptionFailed);
  auto missing = decrypt_frame(empty, FrameCodec::Audio, *enc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().state, FrameCryptionState::MissingKey);
  // A sender without a key has nothing to send: the frame is refused, never passed clear.
  auto refused = encrypt_frame(empty, ivs, FrameCodec::Audio, 0, random_bytes(80, 5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().state, FrameCryptionState::MissingKey);
}

TEST(FrameLayout, IvsOfOneCryptorNeverRepeat) {
  IvSequence a, b;
  auto a1 = a.next(), a2 = a.next(), b1 = b.next();
  EXPECT_TRUE(std::equal(a1.begin(), a1.begin() + 4, a2.begin()));
  EXPECT_NE(a1, a2);
  std::uint64_t c1 = 0, c2 = 0;
  for (int i = 4; i < 12; ++i) {
    c1 = (c1 << 8) | a1[i];
    c2 = (c2 << 8) | a2[i];
  }
  EXPECT_EQ(c2, c1 + 1);
  EXPECT_LT(c1, std::uint64_t{1} << 32);
  EXPECT_NE(a1, b1);
}

TEST(FrameLayout, ReceiverFollowsARatchetWithinTheWindow) {
  auto sender = ring_with("k");
  auto receiver = ring_with("k");
  IvSequence ivs;
  for (int i = 0; i < 5; ++i) sender->ratchet_shared_key(0);
  Bytes frame = random_bytes(200, 6);
  auto enc = encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, frame);
  auto dec = decrypt_frame(*receiver, FrameCodec::Audio, *enc);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->ratcheted);
  EXPECT_EQ(dec->data, frame);
  // The receiver adopted the ratcheted key: the next frame opens directly.
  auto next = decrypt_frame(*receiver, FrameCodec::Audio, *encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, frame));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->ratcheted);
  EXPECT_EQ(*receiver->export_shared_key(0), *sender->export_shared_key(0));

  // Beyond the window the receiver cannot follow.
  for (int i = 0; i < 17; ++i) sender->ratchet_shared_key(0);
  auto far = decrypt_frame(*receiver, FrameCodec::Audio, *encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, frame));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().state, FrameCryptionState::DecryptionFailed);
}

// Frames under a key the window never reaches cost one attempt each: the window is walked
// for the first failing frame of a key and then for every kWindowRetryInterval-th, so a
// ratchet seen during a stretch of failures is followed at the next walk, not at once.
TEST(FrameLayout, FailingFramesWalkTheWindowOnlyNowAndThen) {
  auto receiver = ring_with("k");
  auto sender = ring_with("k");
  auto stranger = ring_with("foreign");
  IvSequence ivs;
  const Bytes frame = random_bytes(60, 8);
  const Bytes foreign = *encrypt_frame(*stranger, ivs, FrameCodec::Audio, 0, frame);
  ASSERT_EQ(decrypt_frame(*receiver, FrameCodec::Audio, foreign).error().state, FrameCryptionState::DecryptionFailed);
  sender->ratchet_shared_key(0);
  const Bytes ratcheted = *encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, frame);
  std::uint64_t failed = 1;
  while (!decrypt_frame(*receiver, FrameCodec::Audio, ratcheted)) ++failed;
  EXPECT_EQ(failed, KeyRing::kWindowRetryInterval);
  // Followed and adopted: the key works directly now, and foreign frames still fail.
  auto next = decrypt_frame(*receiver, FrameCodec::Audio, ratcheted);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->ratcheted);
  EXPECT_FALSE(decrypt_frame(*receiver, FrameCodec::Audio, foreign));
}

TEST(FrameLayout, FailureToleranceDisablesTheKeyUntilItIsSetAgain) {
  KeyProviderOptions o = default_key_provider_options();
  o.failure_tolerance = 2;
  o.ratchet_window_size = 0;
  auto receiver = ring_with("k", o);
  auto sender = ring_with("other");
  IvSequence ivs;
  auto enc = *encrypt_frame(*sender, ivs, FrameCodec::Audio, 0, random_bytes(50, 7));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(decrypt_frame(*receiver, FrameCodec::Audio, enc).error().state, FrameCryptionState::DecryptionFailed);
  EXPECT_EQ(decrypt_frame(*receiver, FrameCodec::Audio, enc).error().state, FrameCryptionState::MissingKey);
  receiver->set_shared_key(0, bytes_of("other"));
  EXPECT_TRUE(decrypt_frame(*receiver, FrameCodec::Audio, enc));
}

// ---- H.264 ------------------------------------------------------------------------------

class BitWriter {
 public:
  void bit(int b) {
    cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
    if (++n_ == 8) flush();
  }
  void bits(std::uint32_t v, int count) {
    for (int i = count - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(std::uint32_t v) {
    std::uint64_t x = std::uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    bits(static_cast<std::uint32_t>(x), len + 1);
  }
  void raw(ByteView b) {
    for (auto x : b) bits(x, 8);
  }
  Bytes rbsp() {
    bit(1);
    while (n_ != 0) bit(0);
    return out_;
  }

 private:
  void flush() {
    out_.push_back(cur_);
    cur_ = 0;
    n_ = 0;
  }
  Bytes out_;
  std::uint8_t cur_ = 0;
  int n_ = 0;
};

// RBSP to NAL payload with emulation prevention.
Bytes to_nal(std::uint8_t header, const Bytes& rbsp) {
  Bytes out{header};
  int zeros = 0;
  for (auto b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes sps_nal() {
  BitWriter w;
  w.bits(66, 8);
  w.bits(0xc0, 8);
  w.bits(30, 8);
  w.ue(0);   // sps id
  w.ue(0);   // log2_max_frame_num_minus4
  w.ue(2);   // pic_order_cnt_type
  w.ue(1);   // max_num_ref_frames
  w.bit(0);  // gaps
  w.ue(19);  // 320 pixels
  w.ue(14);  // 240 pixels
  w.bit(1);  // frame_mbs_only
  w.bit(1);  // direct_8x8
  w.bit(0);  // cropping
  w.bit(0);  // vui
  return to_nal(0x67, w.rbsp());
}

Bytes pps_nal(std::uint32_t pps_id) {
  BitWriter w;
  w.ue(pps_id);
  w.ue(0);
  w.bit(0);
  w.bit(0);
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.bit(0);
  w.bits(0, 2);
  w.ue(0);
  w.ue(0);
  w.ue(0);
  w.bit(1);
  w.bit(0);
  w.bit(0);
  return to_nal(0x68, w.rbsp());
}

// A slice whose data is full of zeros and start-code-like runs, escaped as an encoder
// would escape it.
Bytes slice_nal(std::uint8_t header, std::uint32_t first_mb, std::uint32_t pps_id, std::size_t size,
                std::uint32_t seed) {
  BitWriter w;
  w.ue(first_mb);
  w.ue(7);
  w.ue(pps_id);
  Bytes data = random_bytes(size, seed);
  for (std::size_t i = 0; i + 4 < data.size(); i += 7) {
    data[i] = 0;
    data[i + 1] = 0;
    data[i + 2] = static_cast<std::uint8_t>(i % 4);
  }
  w.raw(data);
  return to_nal(header, w.rbsp());
}

Bytes annex_b(std::initializer_list<Bytes> nals, bool long_codes = true) {
  Bytes out;
  for (const Bytes& n : nals) {
    if (long_codes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

bool has_start_code_pattern(ByteView b) {
  for (std::size_t i = 0; i + 2 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] <= 2) return true;
  return false;
}

TEST(H264Escaping, RegionsWithStartCodePatternsRoundTrip) {
  const Bytes crafted[] = {
      {0, 0, 1},
      {0, 0, 0, 1},
      {0, 0, 3},
      {0, 0},
      {0},
      {3},
      {0, 0, 3, 0, 0, 3},
      {1, 2, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 3, 0},
      {0x55, 0, 0, 1, 0x55},
  };
  for (int zeros = 0; zeros <= 2; ++zeros) {
    for (const Bytes& raw : crafted) {
      Bytes context(static_cast<std::size_t>(zeros), 0);
      Bytes escaped = context;
      escape_region(escaped, raw, zeros);
      EXPECT_FALSE(has_start_code_pattern(escaped)) << "zeros " << zeros;
      EXPECT_NE(escaped.back(), 0);
      auto back = unescape_region(ByteView(escaped).subspan(context.size()), zeros);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, raw);
    }
    // Dense random regions of small byte values.
    std::mt19937 rng(static_cast<unsigned>(zeros));
    for (int round = 0; round < 200; ++round) {
      Bytes raw(rng() % 40);
      for (auto& b : raw) b = static_cast<std::uint8_t>(rng() % 5);
      Bytes escaped(static_cast<std::size_t>(zeros), 0);
      escape_region(escaped, raw, zeros);
      ASSERT_FALSE(has_start_code_pattern(escaped));
      auto back = unescape_region(ByteView(escaped).subspan(static_cast<std::size_t>(zeros)), zeros);
      ASSERT_TRUE(back);
      ASSERT_EQ(*back, raw);
    }
  }
  // What the writer never produces is refused.
  EXPECT_FALSE(unescape_region(Bytes{0, 0, 1, 5}, 0));
  EXPECT_FALSE(unescape_region(Bytes{5, 0}, 0));
  EXPECT_FALSE(unescape_region(Bytes{0, 0, 3, 9}, 0));
  EXPECT_FALSE(unescape_region(Bytes{1, 3}, 2));
}

TEST(H264Escaping, SliceClearPartEndsAfterThePictureParameterSetId) {
  // first_mb_in_slice with 23 leading zero bits: the clear part spans an emulation-
  // prevention byte.
  Bytes nal = {0x65, 0x00, 0x00, 0x03, 0x01, 0xff, 0xff, 0xff, 0x80, 0x12, 0x34};
  EXPECT_EQ(slice_clear_length(nal), 9u);
  Bytes simple = slice_nal(0x41, 0, 3, 50, 1);
  // first_mb 0 ('1'), slice_type 7 ('0001000'), pps 3 ('00100') = 13 bits: two bytes.
  EXPECT_EQ(slice_clear_length(simple), 3u);
  EXPECT_FALSE(slice_clear_length(Bytes{0x65}));
  EXPECT_FALSE(slice_clear_length(Bytes{0x65, 0x00, 0x00}));
  EXPECT_FALSE(slice_clear_length(sps_nal()));
}

// The clear part of random slice headers against a reading spelled out: the payload's
// emulation-prevention bytes dropped, three Exp-Golomb numbers read bit by bit, and the
// byte that holds their last bit mapped back into the NAL unit. Headers short enough to
// be read at once and longer ones, with zeros and 03s among them, get the same answer.
TEST(H264Escaping, SliceClearPartOfRandomHeadersMatchesABitByBitReading) {
  std::mt19937 rng(5);
  int short_headers = 0, long_headers = 0;
  for (int round = 0; round < 20000; ++round) {
    BitWriter w;
    auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t numbers[3] = {below(3) == 0 ? below(70000) : below(8), below(10),
                                      below(8) == 0 ? below(300) : below(4)};
    int bits = 0;
    for (std::uint32_t v : numbers) {
      w.ue(v);
      bits += 2 * (std::bit_width(v + 1) - 1) + 1;
    }
    (bits <= 24 ? short_headers : long_headers)++;
    Bytes data(rng() % 6);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
    w.raw(data);
    const Bytes nal = to_nal(rng() % 2 ? 0x65 : 0x41, w.rbsp());

    std::vector<std::size_t> at;  // where each payload byte lies in the NAL unit
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      at.push_back(i);
      zeros = nal[i] == 0 ? zeros + 1 : 0;
    }
    std::size_t bit = 0;
    auto ue = [&]() -> std::optional<std::uint64_t> {
      int leading = 0;
      for (;; ++leading) {
        if (bit / 8 >= at.size() || leading > 31) return std::nullopt;
        if (nal[at[bit / 8]] >> (7 - bit % 8) & 1) break;
        ++bit;
      }
      std::uint64_t value = 0;
      for (int i = 0; i <= leading; ++i, ++bit) {
        if (bit / 8 >= at.size()) return std::nullopt;
        value = value << 1 | (nal[at[bit / 8]] >> (7 - bit % 8) & 1);
      }
      return value - 1;
    };
    std::optional<std::size_t> want;
    if (ue() && ue()) {
      const auto pps = ue();
      if (pps && *pps <= 255) want = at[(bit - 1) / 8] + 1;
    }
    ASSERT_EQ(slice_clear_length(nal), want)
        << "round " << round << ": " << numbers[0] << " " << numbers[1] << " " << numbers[2];
  }
  EXPECT_GT(short_headers, 5000);
  EXPECT_GT(long_headers, 5000);
}

TEST(H264Frames, EncryptedFrameKeepsItsStructureForTheLibrary) {
  auto ring = ring_with("k");
  IvSequence ivs;
  const Bytes sps = sps_nal(), pps = pps_nal(0);
  const Bytes frames[] = {
      annex_b({sps, pps, slice_nal(0x65, 0, 0, 3000, 11)}),
      annex_b({Bytes{0x09, 0xf0}, sps, pps, slice_nal(0x65, 0, 0, 900, 12), slice_nal(0x65, 40, 0, 900, 13)}, false),
      annex_b({slice_nal(0x41, 0, 0, 20, 14)}),
      annex_b({Bytes{0x06, 0x05, 0x01, 0x00, 0x80}, slice_nal(0x41, 0, 0, 1, 15)}),
  };
  int patterns_escaped = 0;
  for (int round = 0; round < 40; ++round) {
    for (const Bytes& frame : frames) {
      auto enc = encrypt_frame(*ring, ivs, FrameCodec::H264, 0, frame);
      ASSERT_TRUE(enc) << enc.error().reason;
      const auto before = webrtc::H264::FindNaluIndices(frame.data(), frame.size());
      const auto after = webrtc::H264::FindNaluIndices(enc->data(), enc->size());
      ASSERT_EQ(before.size(), after.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        const std::uint8_t* a = frame.data() + before[i].payload_start_offset;
        const std::uint8_t* b = enc->data() + after[i].payload_start_offset;
        const auto type = webrtc::H264::ParseNaluType(a[0]);
        ASSERT_EQ(type, webrtc::H264::ParseNaluType(b[0]));
        if (type == webrtc::H264::kSps) {
          auto s = webrtc::SpsParser::ParseSps(b + 1, after[i].payload_size - 1);
          ASSERT_TRUE(s);
          EXPECT_EQ(s->width, 320u);
          EXPECT_EQ(s->height, 240u);
        } else if (type == webrtc::H264::kIdr || type == webrtc::H264::kSlice) {
          auto pps_id = webrtc::PpsParser::ParsePpsIdFromSlice(b + 1, after[i].payload_size - 1);
          ASSERT_TRUE(pps_id);
          EXPECT_EQ(*pps_id, 0u);
          ByteView region(b, after[i].payload_size);
          EXPECT_FALSE(has_start_code_pattern(region));
          ByteView raw_cipher = region.subspan(*slice_clear_length(region));
          if (unescape_region(raw_cipher, 0)->size() != raw_cipher.size()) ++patterns_escaped;
        } else {
          ASSERT_EQ(before[i].payload_size, after[i].payload_size);
          EXPECT_TRUE(std::equal(a, a + before[i].payload_size, b));
        }
      }
      auto dec = decrypt_frame(*ring, FrameCodec::H264, *enc);
      ASSERT_TRUE(dec) << dec.error().reason;
      EXPECT_EQ(dec->data, frame);
      // Video of no known codec is taken for H.264 by its start code.
      EXPECT_EQ(decrypt_frame(*ring, FrameCodec::OtherVideo, *enc)->data, frame);
    }
  }
  // Start-code patterns, zeros and 03 bytes do occur in the ciphertext and were escaped.
  EXPECT_GT(patterns_escaped, 0);
}

TEST(H264Frames, RefusalsAndAuthentication) {
  auto ring = ring_with("k");
  IvSequence ivs;
  const Bytes frame = annex_b({sps_nal(), pps_nal(0), slice_nal(0x65, 0, 0, 400, 21)});

  // Nothing to encrypt, or an unreadable slice header: refused rather than sent clear.
  auto no_slice = encrypt_frame(*ring, ivs, FrameCodec::H264, 0, annex_b({sps_nal(), pps_nal(0)}));
  ASSERT_FALSE(no_slice);
  EXPECT_EQ(no_slice.error().state, FrameCryptionState::EncryptionFailed);
  EXPECT_FALSE(encrypt_frame(*ring, ivs, FrameCodec::H264, 0, annex_b({Bytes{0x65, 0x00}})));
  EXPECT_FALSE(encrypt_frame(*ring, ivs, FrameCodec::H264, 0, bytes_of("not annex b")));

  auto enc = *encrypt_frame(*ring, ivs, FrameCodec::H264, 0, frame);
  // A clear parameter set is authenticated.
  Bytes tampered = enc;
  tampered[8] ^= 0x01;
  EXPECT_FALSE(decrypt_frame(*ring, FrameCodec::H264, tampered));
  // Several slices share one tag.
  const Bytes two = annex_b({slice_nal(0x41, 0, 0, 300, 22), slice_nal(0x41, 9, 0, 300, 23)});
  auto enc2 = *encrypt_frame(*ring, ivs, FrameCodec::H264, 0, two);
  EXPECT_TRUE(decrypt_frame(*ring, FrameCodec::H264, enc2));
  // The clear plaintext of an unencrypted frame is no encrypted frame.
  auto plain = decrypt_frame(*ring, FrameCodec::H264, frame);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().state, FrameCryptionState::DecryptionFailed);

  // Tail refusals inside the last slice: IV length and key index bytes.
  Bytes last_byte = enc;
  // The frame's last bytes are: ... IV, 12, key index (0), then the escaping's final 03.
  ASSERT_EQ(last_byte.back(), 3);
  ASSERT_EQ(last_byte[last_byte.size() - 2], 0);
  last_byte[last_byte.size() - 2] = 16;  // key index 16: outside the ring
  last_byte.pop_back();
  auto unknown = decrypt_frame(*ring, FrameCodec::H264, last_byte);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().reason, to_string(LayoutError::UnknownKeyIndex));
  Bytes bad_iv = enc;
  bad_iv[bad_iv.size() - 3] = 13;
  auto iv = decrypt_frame(*ring, FrameCodec::H264, bad_iv);
  ASSERT_FALSE(iv);
  EXPECT_EQ(iv.error().reason, to_string(LayoutError::BadIvLength));
  Bytes short_frame = annex_b({Bytes{0x41, 0x9a, 0x01, 0x02}});
  auto s = decrypt_frame(*ring, FrameCodec::H264, short_frame);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().reason, to_string(LayoutError::ShortFrame));
}

// The frame written piece by piece in place equals the layout built the plain way: one
// AES-GCM call over the slices' data with the per-unit lengths and clear bytes as
// associated data, then each region escaped. Small slices make the rare escaped regions
// (a final 00 or 03) occur many times.
TEST(H264Frames, InPlaceWriterMatchesThePlainLayout) {
  auto ring = ring_with("k");
  IvSequence ivs;
  Bytes buffer;  // one buffer for every frame, as a cryptor uses it
  int escaped_regions = 0;
  for (std::uint32_t round = 0; round < 400; ++round) {
    const Bytes frame = annex_b({Bytes{0x09, 0xf0}, slice_nal(0x41, 0, 0, 5 + round % 17, 100 + round),
                                 slice_nal(0x41, 9, 0, 3 + round % 5, 900 + round), Bytes{0x0c, 0xff}});
    auto enc = encrypt_frame(*ring, ivs, FrameCodec::H264, 0, frame, buffer);
    ASSERT_TRUE(enc) << enc.error().reason;
    const Bytes got(enc->begin(), enc->end());

    const auto units = find_nal_units(frame);
    ASSERT_EQ(units.size(), 4u);
    Bytes aad, plain;
    std::vector<std::size_t> clear(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      const ByteView nal = ByteView(frame).subspan(units[i].payload, units[i].end - units[i].payload);
      clear[i] = (nal[0] & 0x1f) == 1 ? *slice_clear_length(nal) : nal.size();
      const std::size_t lengths[2] = {clear[i], nal.size() - clear[i]};
      for (std::size_t v : lengths)
        for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(v >> shift));
      aad.insert(aad.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(clear[i]));
      plain.insert(plain.end(), nal.begin() + static_cast<std::ptrdiff_t>(clear[i]), nal.end());
    }
    // The IV is the only thing the writer chose: take it from the end of the last slice.
    const auto got_units = find_nal_units(got);
    ASSERT_EQ(got_units.size(), 4u);
    const auto last_raw = unescape_region(
        ByteView(got).subspan(got_units[2].payload + clear[2], got_units[2].end - got_units[2].payload - clear[2]), 0);
    ASSERT_TRUE(last_raw);
    const Bytes iv(last_raw->end() - 14, last_raw->end() - 2);
    Bytes sealed;
    ASSERT_TRUE(gcm_seal(ring->key(0)->aes_key, iv, aad, plain, sealed));
    sealed.insert(sealed.end(), iv.begin(), iv.end());
    sealed.insert(sealed.end(), {12, 0});

    Bytes want;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
      const ByteView nal = ByteView(frame).subspan(units[i].payload, units[i].end - units[i].payload);
      want.insert(want.end(), frame.begin() + static_cast<std::ptrdiff_t>(units[i].start_code),
                  frame.begin() + static_cast<std::ptrdiff_t>(units[i].payload + clear[i]));
      if (clear[i] == nal.size()) continue;
      std::size_t len = i == 2 ? sealed.size() - taken : nal.size() - clear[i];
      const std::size_t before = want.size();
      escape_region(want, ByteView(sealed).subspan(taken, len), 0);
      escaped_regions += want.size() != before + len;
      taken += len;
    }
    ASSERT_EQ(got, want) << "round " << round;

    auto dec = decrypt_frame(*ring, FrameCodec::H264, got, buffer);
    ASSERT_TRUE(dec) << dec.error().reason;
    ASSERT_TRUE(std::equal(dec->data.begin(), dec->data.end(), frame.begin(), frame.end())) << "round " << round;
  }
  EXPECT_GE(escaped_regions, 400);  // every tail has escapes (IV counter, key index 0)
}

// ---- the encrypted H.264 frame against a reference writer -------------------------------
// The writer below is the layout spelled out byte by byte, without the library's scanning
// helpers: start codes found one byte at a time, the associated data (per NAL unit its
// clear length, its encrypted length and its clear bytes), one AES-GCM call over the
// slices' remaining bytes, tag and tail closing the last slice, and each encrypted region
// escaped after the zeros that end its clear part. Any change in the bytes a peer receives
// fails it.

struct RefUnit {
  std::size_t start_code = 0, payload = 0, end = 0;
};

std::vector<RefUnit> ref_units(ByteView f) {
  std::vector<RefUnit> units;
  for (std::size_t i = 0; i + 3 < f.size(); ++i) {
    if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
    RefUnit u{i > 0 && f[i - 1] == 0 ? i - 1 : i, i + 3, f.size()};
    if (!units.empty()) units.back().end = u.start_code;
    units.push_back(u);
    i += 2;
  }
  return units;
}

void ref_escape(Bytes& out, ByteView raw, int zeros) {
  for (std::uint8_t b : raw) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (!raw.empty() && (raw.back() == 0 || raw.back() == 3)) out.push_back(3);
}

// The last `n` bytes of an escaped region without its emulation-prevention bytes.
Bytes ref_unescaped_tail(ByteView region, std::size_t n) {
  if (!region.empty() && region.back() == 3) region = region.first(region.size() - 1);
  Bytes raw;
  int zeros = 0;
  for (std::uint8_t b : region) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    raw.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return raw.size() < n ? Bytes{} : Bytes(raw.end() - static_cast<std::ptrdiff_t>(n), raw.end());
}

// The frame a peer of this version expects, for the IV and key index the writer chose.
Bytes ref_encrypted_h264(const KeyRing& keys, ByteView frame, ByteView iv, std::uint8_t key_index) {
  const auto units = ref_units(frame);
  std::vector<std::size_t> clear;
  Bytes aad, plain;
  std::size_t last_slice = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const ByteView nal = frame.subspan(units[i].payload, units[i].end - units[i].payload);
    const int type = nal[0] & 0x1f;
    clear.push_back(type == 1 || type == 5 ? *slice_clear_length(nal) : nal.size());
    if (type == 1 || type == 5) last_slice = i;
    for (std::size_t v : {clear[i], nal.size() - clear[i]})
      for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(v >> shift));
    aad.insert(aad.end(), nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(clear[i]));
    plain.insert(plain.end(), nal.begin() + static_cast<std::ptrdiff_t>(clear[i]), nal.end());
  }
  Bytes sealed;
  EXPECT_TRUE(gcm_seal(keys.key(key_index)->aes_key, iv, aad, plain, sealed));
  sealed.insert(sealed.end(), iv.begin(), iv.end());
  sealed.insert(sealed.end(), {12, key_index});
  Bytes out;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const ByteView nal = frame.subspan(units[i].payload, units[i].end - units[i].payload);
    const ByteView head = frame.subspan(units[i].start_code, units[i].payload - units[i].start_code + clear[i]);
    out.insert(out.end(), head.begin(), head.end());
    if (clear[i] == nal.size() && i != last_slice) continue;
    int zeros = 0;
    for (auto it = head.rbegin(); it != head.rend() && *it == 0 && zeros < 2; ++it) ++zeros;
    const std::size_t len = i == last_slice ? nal.size() - clear[i] + kFrameTrailerLength : nal.size() - clear[i];
    ref_escape(out, ByteView(sealed).subspan(taken, len), zeros);
    taken += len;
  }
  EXPECT_EQ(taken, sealed.size());
  return out;
}

// A random frame: parameter sets, delimiters, SEI and filler around one or more slices of
// random length; slice data often dense with zeros and start-code-like runs; start codes
// of three or four bytes, sometimes after a few bytes that are no part of the frame.
Bytes random_h264_frame(std::mt19937& rng) {
  Bytes out;
  if (rng() % 8 == 0) out.insert(out.end(), {0x11, 0x22});
  const int count = 1 + static_cast<int>(rng() % 6);
  bool has_slice = false;
  for (int i = 0; i < count || !has_slice; ++i) {
    Bytes nal;
    switch (rng() % 7) {
      case 0: nal = sps_nal(); break;
      case 1: nal = pps_nal(rng() % 4); break;
      case 2: nal = Bytes{0x09, 0xf0}; break;
      case 3: nal = Bytes{0x06, 0x05, 0x02, 0x00, 0x00, 0x80}; break;
      default: {
        static constexpr std::size_t kSizes[] = {0, 1, 2, 5, 17, 100, 1000, 4095, 4096, 4097, 9000, 40000};
        std::size_t size = kSizes[rng() % std::size(kSizes)];
        if (rng() % 3 == 0) size += rng() % 300;
        nal = slice_nal(rng() % 2 ? 0x65 : 0x41, rng() % 4000, rng() % 4, size, static_cast<std::uint32_t>(rng()));
        if (rng() % 4 == 0 && nal.size() > 12) {
          // A run of zeros near the end: escapes right before the tail.
          const std::size_t at = nal.size() - 1 - rng() % 8;
          for (std::size_t k = at > 8 ? at - 5 : 6; k < at; ++k) nal[k] = 0;
        }
        has_slice = true;
      }
    }
    if (rng() % 2) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST(H264Frames, EncryptedFramesEqualTheReferenceWriter) {
  auto ring = ring_with("k");
  ASSERT_TRUE(ring->set_shared_key(3, bytes_of("other key")));
  IvSequence ivs;
  Bytes buffer;  // one buffer for every frame, as a cryptor uses it
  std::mt19937 rng(62);
  for (int round = 0; round < 600; ++round) {
    const Bytes frame = random_h264_frame(rng);
    const std::uint8_t key_index = round % 5 == 0 ? 3 : 0;
    auto enc = media::encrypt_frame(*ring, ivs, FrameCodec::H264, key_index, frame, buffer);
    ASSERT_TRUE(enc) << "round " << round << ": " << enc.error().reason;
    const Bytes got(enc->begin(), enc->end());
    // The IV is the writer's only choice: read it from the end of the last slice.
    const auto units = ref_units(got);
    std::size_t last = units.size();
    for (std::size_t i = 0; i < units.size(); ++i)
      if ((got[units[i].payload] & 0x1f) == 1 || (got[units[i].payload] & 0x1f) == 5) last = i;
    ASSERT_LT(last, units.size()) << "round " << round;
    const Bytes tail =
        ref_unescaped_tail(ByteView(got).subspan(units[last].payload, units[last].end - units[last].payload), 14);
    ASSERT_EQ(tail.size(), 14u) << "round " << round;
    ASSERT_EQ(got, ref_encrypted_h264(*ring, frame, ByteView(tail).first(12), key_index)) << "round " << round;
    auto dec = decrypt_frame(*ring, FrameCodec::H264, got);
    ASSERT_TRUE(dec) << "round " << round << ": " << dec.error().reason;
    const std::size_t skipped = ref_units(frame).front().start_code;
    ASSERT_EQ(dec->data, Bytes(frame.begin() + static_cast<std::ptrdiff_t>(skipped), frame.end())) << "round " << round;
  }
}

// A region scanned in pieces gives the escapes of the whole region: zeros that end one
// piece carry into the next, whatever the split.
TEST(H264Escaping, RegionScannedInPiecesEscapesLikeTheWhole) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const int zeros = static_cast<int>(rng() % 3);
    Bytes raw(1 + rng() % 300);
    // Mostly small values, so pairs of zeros, 03s and start-code patterns fall on splits.
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 4);
    EscapeScan scan(zeros);
    std::vector<std::size_t> at;
    for (std::size_t done = 0; done < raw.size();) {
      const std::size_t n = std::min<std::size_t>(raw.size() - done, rng() % 4 == 0 ? 0 : 1 + rng() % 70);
      scan.scan(raw.data(), raw.data() + done, raw.data() + done + n, at);
      done += n;
    }
    scan.finish(raw.data(), raw.data() + raw.size(), at);
    Bytes got = raw;
    got.resize(raw.size() + at.size());
    insert_escapes(got.data(), raw.size(), at);
    Bytes want;
    ref_escape(want, raw, zeros);
    ASSERT_EQ(got, want) << "round " << round;
  }
}

// Every block search this processor runs finds the first pair of zeros, wherever it falls
// against the blocks' edges, never one that needs a byte past the end (zeros lie there),
// and gives the end for a start at or past it.
TEST(H264Escaping, EveryZeroPairSearchFindsTheFirstPair) {
  std::mt19937 rng(11);
  const auto scans = zero_pair_scans();
  ASSERT_FALSE(scans.empty());
  for (int round = 0; round < 20000; ++round) {
    const std::size_t n = rng() % 700;
    Bytes b(n + 80, 0);
    // Sparse zeros (pairs fall anywhere, mostly far apart) or dense ones.
    const unsigned zero_in = round % 2 ? 3 : 90;
    for (std::size_t i = 0; i < n; ++i) b[i] = rng() % zero_in == 0 ? 0 : static_cast<std::uint8_t>(1 + rng() % 255);
    const std::size_t from = rng() % (n + 3);
    const std::uint8_t* want = b.data() + n;
    for (std::size_t i = from; i + 1 < n; ++i) {
      if (b[i] == 0 && b[i + 1] == 0) {
        want = b.data() + i;
        break;
      }
    }
    for (std::size_t k = 0; k < scans.size(); ++k)
      ASSERT_EQ(scans[k](b.data() + from, b.data() + n), want)
          << "search " << k << " of " << scans.size() << ", " << n << " bytes from " << from;
  }
}

// ---- reading an encrypted frame in one walk ---------------------------------------------
// The reading the walk replaced, spelled out in two passes: the NAL units first, each
// slice's clear part, then each encrypted region's emulation-prevention bytes.
WalkFault two_pass_reading(ByteView frame, std::vector<EscapedNal>& out, std::vector<std::size_t>& drops) {
  out.clear();
  drops.clear();
  const auto units = find_nal_units(frame);
  for (const NalUnit& u : units) {
    EscapedNal e{.unit = u, .clear = u.end - u.payload};
    const ByteView nal = frame.subspan(u.payload, u.end - u.payload);
    if (!nal.empty() && is_slice(nal[0])) {
      const auto clear = slice_clear_length(nal);
      if (!clear) return WalkFault::SliceHeader;
      e.clear = *clear;
      e.slice = true;
    }
    out.push_back(e);
  }
  if (std::none_of(out.begin(), out.end(), [](const EscapedNal& e) { return e.slice; })) return WalkFault::NoSlice;
  for (EscapedNal& e : out) {
    if (!e.slice) continue;
    e.drops_begin = drops.size();
    if (!collect_unescapes(frame.data(), frame.data() + e.region_begin(), frame.data() + e.unit.end,
                           trailing_zeros(frame.subspan(e.unit.payload, e.clear)), drops))
      return WalkFault::Escaping;
    e.drops_end = drops.size();
    e.raw_length = e.unit.end - e.region_begin() - (e.drops_end - e.drops_begin);
  }
  return WalkFault::None;
}

std::string describe(WalkFault fault, const std::vector<EscapedNal>& units, const std::vector<std::size_t>& drops) {
  std::string text = "fault " + std::to_string(static_cast<int>(fault)) + ";";
  if (fault != WalkFault::None) return text;
  for (const EscapedNal& e : units) {
    text += " [" + std::to_string(e.unit.start_code) + " " + std::to_string(e.unit.payload) + " " +
            std::to_string(e.unit.end) + " clear " + std::to_string(e.clear) + (e.slice ? " slice" : "");
    if (e.slice) {
      text += " raw " + std::to_string(e.raw_length) + " drops";
      for (std::size_t i = e.drops_begin; i < e.drops_end; ++i) text += " " + std::to_string(drops[i]);
    }
    text += "]";
  }
  return text;
}

// What the walk reads of `frame`, and what the two passes read, as text.
std::pair<std::string, std::string> both_readings(ByteView frame) {
  std::vector<EscapedNal> units;
  std::vector<std::size_t> drops;
  const WalkFault walked = walk_encrypted_frame(frame, units, drops);
  std::string one = describe(walked, units, drops);
  const WalkFault passed = two_pass_reading(frame, units, drops);
  return {std::move(one), describe(passed, units, drops)};
}

// Crafted frames at the walk's edges: encrypted regions that end in escapes right before
// the next start code (of three and of four bytes) or the frame's end, clear parts that end
// in zeros, start-code patterns where only a region can hold them, and slice headers that
// run past their unit. The slice header 41 9a keeps two bytes clear (first_mb 0, type 5,
// pps 0); 41 c0 20 00 ends its clear part (first_mb 0, type 0, pps 255) with a zero.
TEST(H264Frames, OneWalkReadsEncryptedFramesAsTheTwoPassesDid) {
  struct Case {
    const char* what;
    Bytes frame;
    WalkFault fault;
  };
  const Case cases[] = {
      {"plain region", {0, 0, 1, 0x41, 0x9a, 0x11, 0x22}, WalkFault::None},
      {"escape in the middle", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3, 1, 0x22}, WalkFault::None},
      {"escape protecting a zero", {0, 0, 1, 0x41, 0x9a, 0, 0, 3, 0, 0x22}, WalkFault::None},
      {"two escapes in a row", {0, 0, 1, 0x41, 0x9a, 0, 0, 3, 0, 0, 3, 2, 0x22}, WalkFault::None},
      {"final 03 after raw 00", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 3}, WalkFault::None},
      {"final 03 after raw 03", {0, 0, 1, 0x41, 0x9a, 0x11, 3, 3}, WalkFault::None},
      {"final 03 after raw 00 00", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3}, WalkFault::None},
      {"final 03 before a 3-byte start code",
       {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3, 0, 0, 1, 0x09, 0xf0},
       WalkFault::None},
      {"final 03 before a 4-byte start code",
       {0, 0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3, 0, 0, 0, 1, 0x41, 0x9a, 0x22},
       WalkFault::None},
      {"escape, then final 03, before a start code",
       {0, 0, 1, 0x41, 0x9a, 0, 0, 3, 0, 3, 0, 0, 1, 0x09, 0xf0},
       WalkFault::None},
      {"clear part ending in a zero, region 00 03 01", {0, 0, 1, 0x41, 0xc0, 0x20, 0, 0, 3, 1, 0x55}, WalkFault::None},
      {"clear part ending in a zero, region 03 (no escape)", {0, 0, 1, 0x41, 0xc0, 0x20, 0, 3, 0x55}, WalkFault::None},
      {"clear part ending in a zero, region 02", {0, 0, 1, 0x41, 0xc0, 0x20, 0, 2, 0x55}, WalkFault::None},
      {"clear part ending in a zero, region 00 02", {0, 0, 1, 0x41, 0xc0, 0x20, 0, 0, 2, 0x55}, WalkFault::Escaping},
      {"empty region before the next unit", {0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x41, 0x9a, 0x33}, WalkFault::None},
      {"bytes before the first start code", {0x11, 0, 0, 1, 0x41, 0x9a, 0x44}, WalkFault::None},
      {"parameter set between slices",
       {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 1, 0x68, 0, 0, 3, 0, 0, 0, 1, 0x65, 0x88, 0x80, 0x22},
       WalkFault::None},
      {"00 00 01 as the last bytes: an empty unit", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 1}, WalkFault::None},
      {"region ends in 00 before a 4-byte start code",
       {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 0, 0, 1, 0x09, 0xf0},
       WalkFault::Escaping},
      {"region ends in 00 at the frame's end", {0, 0, 1, 0x41, 0x9a, 0x11, 0}, WalkFault::Escaping},
      {"a final 03 the writer would not add", {0, 0, 1, 0x41, 0x9a, 0x11, 0x03}, WalkFault::Escaping},
      {"escape protecting the final 03", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3, 3}, WalkFault::Escaping},
      {"escape protecting nothing", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 3, 0x55}, WalkFault::Escaping},
      {"00 00 02 in a region", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 2, 0x55}, WalkFault::Escaping},
      {"00 00 00 in a region", {0, 0, 1, 0x41, 0x9a, 0x11, 0, 0, 0, 0x55}, WalkFault::Escaping},
      {"only the appended 03", {0, 0, 1, 0x41, 0x9a, 0x03}, WalkFault::Escaping},
      {"a bad region before a good one",
       {0, 0, 1, 0x41, 0x9a, 0, 0, 2, 0x55, 0, 0, 1, 0x41, 0x9a, 0x66},
       WalkFault::Escaping},
      {"slice header cut by a start code", {0, 0, 1, 0x41, 0x00, 0, 0, 1, 0x41, 0x9a, 0x66}, WalkFault::SliceHeader},
      {"slice header cut by the frame's end", {0, 0, 1, 0x41, 0x00}, WalkFault::SliceHeader},
      {"a bad region, then an unreadable header",
       {0, 0, 1, 0x41, 0x9a, 0, 0, 2, 0x55, 0, 0, 1, 0x41, 0x00, 0x00},
       WalkFault::SliceHeader},
      {"no slice", {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x68, 0xce}, WalkFault::NoSlice},
      {"no start code", {0x41, 0x9a, 0x11}, WalkFault::NoSlice},
      {"two bytes", {0, 0}, WalkFault::NoSlice},
  };
  for (const Case& c : cases) {
    std::vector<EscapedNal> units;
    std::vector<std::size_t> drops;
    EXPECT_EQ(walk_encrypted_frame(c.frame, units, drops), c.fault) << c.what;
    const auto [walked, passed] = both_readings(c.frame);
    EXPECT_EQ(walked, passed) << c.what;
  }
}

// Encrypted frames and their damaged copies: bytes set to 00 to 03 near region ends,
// escapes and start codes, bytes taken out or put in. The walk reads each as the two
// passes read it, or refuses it for the same rule.
TEST(H264Frames, OneWalkReadsDamagedFramesAsTheTwoPassesDid) {
  auto ring = ring_with("k");
  ASSERT_TRUE(ring->set_shared_key(1, bytes_of("other key")));
  IvSequence ivs;
  Bytes buffer;
  // The frames are the same every run; the damage follows the ciphertext, whose IVs are
  // random.
  std::mt19937 frames(621), damages(622);
  int refused = 0, read = 0;
  for (int round = 0; round < 1500; ++round) {
    const Bytes plain = random_h264_frame(frames);
    const auto key_index = static_cast<std::uint8_t>(round % 2);
    auto enc = media::encrypt_frame(*ring, ivs, FrameCodec::H264, key_index, plain, buffer);
    // The run of zeros the generator puts near a slice's end can reach a small slice's
    // header, which the writer refuses.
    if (!enc) continue;
    Bytes frame(enc->begin(), enc->end());
    for (int damage = 0; damage < 4; ++damage) {
      if (damage > 0) {
        // Mostly where the rules bite: next to zeros and 03s, and at the end.
        std::size_t at = damages() % frame.size();
        for (int tries = 0; tries < 8 && frame[at] > 3; ++tries) at = damages() % frame.size();
        if (damages() % 4 == 0) at = frame.size() - 1 - damages() % std::min<std::size_t>(frame.size(), 40);
        switch (damages() % 3) {
          case 0: frame[at] = static_cast<std::uint8_t>(damages() % 4); break;
          case 1: frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default:
            frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(damages() % 4));
        }
        if (frame.empty()) break;
      }
      const auto [walked, passed] = both_readings(frame);
      ASSERT_EQ(walked, passed) << "round " << round << ", damage " << damage;
      (walked.starts_with("fault 0;") ? read : refused)++;
    }
  }
  // Both outcomes occur often, so both sides of every rule were met.
  EXPECT_GT(read, 3000);
  EXPECT_GT(refused, 300);
}

// A reused buffer keeps its largest size; every result is exactly the frame's own bytes.
TEST(FrameLayout, AReusedBufferGivesExactResults) {
  auto ring = ring_with("k");
  IvSequence ivs;
  Bytes enc_buffer, dec_buffer;
  const std::size_t sizes[] = {4000, 60, 1, 2500, 160};
  for (std::size_t n : sizes) {
    for (FrameCodec codec : {FrameCodec::Audio, FrameCodec::H264}) {
      const Bytes frame = codec == FrameCodec::Audio ? random_bytes(n, static_cast<std::uint32_t>(n))
                                                     : annex_b({slice_nal(0x41, 0, 0, n, 7)});
      auto enc = encrypt_frame(*ring, ivs, codec, 0, frame, enc_buffer);
      ASSERT_TRUE(enc) << n;
      if (codec == FrameCodec::Audio) {
        EXPECT_EQ(enc->size(), n + kFrameTrailerLength);
      }
      auto dec = decrypt_frame(*ring, codec, *enc, dec_buffer);
      ASSERT_TRUE(dec) << n;
      EXPECT_EQ(Bytes(dec->data.begin(), dec->data.end()), frame) << n;
    }
  }
}

// More threads than the ring keeps cipher contexts for, sealing and opening at once: each
// operation has a context to itself (a shared one would mix two frames' states).
TEST(KeyRing, ConcurrentCryptorsShareOneRing) {
  auto ring = ring_with("k");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      IvSequence ivs;
      Bytes enc_buffer, dec_buffer;
      for (int i = 0; i < 300; ++i) {
        const std::size_t size = 100 + static_cast<std::size_t>(i % 7) * 300;
        const auto seed = static_cast<std::uint32_t>(t * 1000 + i);
        const FrameCodec codec = i % 2 ? FrameCodec::Audio : FrameCodec::H264;
        const Bytes input =
            codec == FrameCodec::Audio ? random_bytes(size, seed) : annex_b({slice_nal(0x41, 0, 0, size, seed)});
        auto enc = encrypt_frame(*ring, ivs, codec, 0, input, enc_buffer);
        if (!enc) {
          ++failures;
          continue;
        }
        auto dec = decrypt_frame(*ring, codec, *enc, dec_buffer);
        if (!dec || !std::equal(dec->data.begin(), dec->data.end(), input.begin(), input.end())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- data packets -----------------------------------------------------------------------

TEST(DataPackets, RoundTripAndFailureTexts) {
  auto keys = ring_with("media key");
  DataPacketCipher cipher(EncryptionAlgorithm::AesGcm, keys);
  const Bytes payload = bytes_of("hola a todos");
  auto enc = cipher.encrypt("ana", 0, payload);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->key_index, 0u);
  EXPECT_EQ(enc->iv.size(), 12u);
  EXPECT_EQ(enc->data.size(), payload.size() + kTagLength);
  EXPECT_NE(cipher.encrypt("ana", 0, payload)->iv, enc->iv);
  auto dec = cipher.decrypt("ana", *enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, payload);

  DataPacketCipher other(EncryptionAlgorithm::AesGcm, ring_with("different key"));
  auto wrong = other.decrypt("ana", *enc);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), StartsWith("Decryption failed: "));

  EncryptedPayload long_iv = *enc;
  long_iv.iv.resize(16);
  EXPECT_THAT(cipher.decrypt("ana", long_iv).error(), StartsWith("Decryption failed: "));
  EncryptedPayload far = *enc;
  far.key_index = 300;
  EXPECT_THAT(cipher.decrypt("ana", far).error(), StartsWith("Decryption failed: "));
  EXPECT_THAT(cipher.encrypt("ana", 300, payload).error(), StartsWith("Encryption failed: "));
  EXPECT_THAT(cipher.encrypt("ana", 3, payload).error(), StartsWith("Encryption failed: "));

  // A ratcheted sender is followed.
  auto sender_keys = ring_with("media key");
  sender_keys->ratchet_shared_key(0);
  DataPacketCipher sender(EncryptionAlgorithm::AesGcm, sender_keys);
  EXPECT_EQ(*cipher.decrypt("ana", *sender.encrypt("ana", 0, payload)), payload);
}

TEST(DataPackets, DataTrackFrameChecks) {
  EncryptedPayload p{bytes_of("ct"), Bytes(12, 1), 255};
  auto ok = data_track_frame_from_payload(p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->key_index, 255);
  EXPECT_EQ(ok->payload, bytes_of("ct"));

  p.iv.resize(16);
  EXPECT_EQ(data_track_frame_from_payload(p).error(), "unexpected IV length: 16");
  p.iv.resize(12);
  p.key_index = 256;
  EXPECT_THAT(data_track_frame_from_payload(p).error(), StartsWith("key index out of range: "));
}

}  // namespace
}  // namespace vokari::media
