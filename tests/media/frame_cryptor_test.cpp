// Frame cryptors on frame transformer chains that are not installed on a peer
// connection: the stages see frames as the media library would hand them over.
#include "media/e2ee/frame_cryptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "api/test/mock_rtpsender.h"
#include "media/transform/capture_key.h"
#include "media/factory/factory.h"
#include "media/transform/packet_trailer.h"
#include "media/peer/rtp.h"
#include "rtc_base/thread.h"
#include "tests/media/fake_frame.h"

namespace vokari::media {
namespace {

using ::testing::StartsWith;
using vokari::testkit::FakeFrame;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct StateLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, FrameCryptionState>> items;
  FrameCryptorStateHandler handler() {
    return [this](const std::string& who, FrameCryptionState s) {
      std::lock_guard lock(mutex);
      items.emplace_back(who, s);
    };
  }
  std::vector<FrameCryptionState> states() {
    std::lock_guard lock(mutex);
    std::vector<FrameCryptionState> out;
    for (auto& [who, s] : items) out.push_back(s);
    return out;
  }
};

TEST(FrameCryptorObserver, ReportsReachTheHandlerOnlyWhenOneIsInstalled) {
  FrameCryptorObserver observer;
  observer.state_changed("ana", 9);  // no handler: dropped, the code is not examined
  StateLog log;
  observer.set_handler(log.handler());
  observer.state_changed("ana", 4);
  ASSERT_EQ(log.items.size(), 1u);
  EXPECT_EQ(log.items[0].first, "ana");
  EXPECT_EQ(log.items[0].second, FrameCryptionState::MissingKey);
  observer.set_handler(std::nullopt);
  observer.state_changed("ana", 1);
  EXPECT_EQ(log.items.size(), 1u);
}

TEST(FrameCryptorObserverDeathTest, CodeAboveSixWithAHandlerIsAFaultStop) {
  EXPECT_DEATH(
      {
        FrameCryptorObserver observer;
        observer.set_handler([](const std::string&, FrameCryptionState) {});
        observer.state_changed("ana", 7);
      },
      "unknown frame cyrptor FrameCryptionState");
}

TEST(FrameCryptor, AudioRoundTripWithPacketTrailersInside) {
  auto keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("media key"));
  FrameCryptor sender = FrameCryptor::detached("ana", FrameDirection::Send, true, keys);
  FrameCryptor receiver = FrameCryptor::detached("ana", FrameDirection::Receive, true, keys);
  PacketTrailerHandler send_trailer = PacketTrailerHandler::detached(FrameDirection::Send);
  PacketTrailerHandler recv_trailer = PacketTrailerHandler::detached(FrameDirection::Receive);
  sender.set_packet_trailer_handler(send_trailer);
  receiver.set_packet_trailer_handler(recv_trailer);

  send_trailer.keep_for_capture(capture_key_from_ntp_ms(500), {true, 77, 5, {0x01}});
  const Bytes opus = {0xfc, 0x11, 0x22, 0x33, 0x44, 0x55};
  FakeFrame frame(opus, 0x100);
  {
    ScopedCaptureKey key(capture_key_from_ntp_ms(500));
    ASSERT_TRUE(sender.chain()->run_stages(frame));
  }
  // Opus keeps its first byte clear; the trailer travels inside the encryption.
  EXPECT_EQ(frame.data()[0], 0xfc);
  EXPECT_EQ(frame.data()[frame.data().size() - 2], 12);
  EXPECT_FALSE(parse_trailer(frame.data()).has_value());

  FakeFrame arriving(frame.data(), 0x100);
  ASSERT_TRUE(receiver.chain()->run_stages(arriving));
  EXPECT_EQ(arriving.data(), opus);
  auto meta = recv_trailer.lookup(0x100);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->user_timestamp, 77u);
  EXPECT_EQ(meta->frame_id, 5u);
}

TEST(FrameCryptor, DisabledPassesClearAndEnabledWithoutKeyDrops) {
  KeyProvider empty{std::make_shared<KeyRing>(default_key_provider_options())};
  FrameCryptor sender = FrameCryptor::detached("ana", FrameDirection::Send, true, empty);
  StateLog log;
  sender.set_state_handler(log.handler());
  const Bytes opus = {0xfc, 1, 2, 3};

  FakeFrame frame(opus, 1);
  EXPECT_FALSE(sender.chain()->run_stages(frame)) << "no key: the frame must not leave";
  EXPECT_EQ(log.states(), std::vector{FrameCryptionState::MissingKey});
  FakeFrame again(opus, 2);
  EXPECT_FALSE(sender.chain()->run_stages(again));
  EXPECT_EQ(log.states().size(), 1u) << "a state is reported when it changes";

  sender.set_enabled(false);
  FakeFrame clear(opus, 3);
  ASSERT_TRUE(sender.chain()->run_stages(clear));
  EXPECT_EQ(clear.data(), opus);

  key_provider_set_shared_key(empty, 0, bytes_of("k"));
  sender.set_enabled(true);
  FakeFrame sealed(opus, 4);
  ASSERT_TRUE(sender.chain()->run_stages(sealed));
  EXPECT_EQ(sealed.data().size(), opus.size() + kFrameTrailerLength);
  EXPECT_EQ(log.states().back(), FrameCryptionState::Ok);

  // A sender set to a key index the ring does not hold drops as well.
  sender.set_key_index(3);
  FakeFrame other_index(opus, 5);
  EXPECT_FALSE(sender.chain()->run_stages(other_index));
  EXPECT_EQ(log.states().back(), FrameCryptionState::MissingKey);
}

TEST(FrameCryptor, ReceiverReportsFailuresRatchetsAndDropsInjectedFrames) {
  auto send_keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("k"));
  auto recv_keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("k"));
  FrameCryptor sender = FrameCryptor::detached("ana", FrameDirection::Send, false, send_keys);
  FrameCryptor receiver = FrameCryptor::detached("ana", FrameDirection::Receive, false, recv_keys);
  sender.set_codec(96, FrameCodec::Vp8);
  receiver.set_codec(96, FrameCodec::Vp8);
  StateLog log;
  receiver.set_state_handler(log.handler());
  const Bytes vp8 = {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00, 0xaa, 0xbb, 0xcc};

  auto send = [&](std::uint32_t ts) {
    FakeFrame f(vp8, ts);
    EXPECT_TRUE(sender.chain()->run_stages(f));
    return f.data();
  };
  auto receive = [&](const Bytes& data) {
    FakeFrame f(data, 1);
    bool ok = receiver.chain()->run_stages(f);
    if (ok) {
      EXPECT_EQ(f.data(), vp8);
    }
    return ok;
  };

  EXPECT_TRUE(receive(send(1)));
  key_provider_ratchet_shared_key(send_keys, 0);
  key_provider_ratchet_shared_key(send_keys, 0);
  EXPECT_TRUE(receive(send(2)));
  EXPECT_TRUE(receive(send(3)));
  key_provider_set_shared_key(send_keys, 0, bytes_of("another key"));
  EXPECT_FALSE(receive(send(4)));
  EXPECT_FALSE(receive(send(5)));
  EXPECT_EQ(log.states(), (std::vector{FrameCryptionState::Ok, FrameCryptionState::KeyRatcheted, FrameCryptionState::Ok,
                                       FrameCryptionState::DecryptionFailed}));

  // Frames the server injects end with its trailer: dropped while decryption is on.
  key_provider_set_sif_trailer(recv_keys, bytes_of("SIF!"));
  Bytes injected = vp8;
  for (char c : std::string_view("SIF!")) injected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_FALSE(receive(injected));
  receiver.set_enabled(false);
  FakeFrame passes(injected, 9);
  EXPECT_TRUE(receiver.chain()->run_stages(passes));
}

// A video frame takes the form of the codec negotiated for its payload type, also when it
// starts with the bytes of an H.264 start code; a frame whose payload type is not known is
// taken for H.264 by its start code.
TEST(FrameCryptor, VideoFramesTakeTheFormOfTheirPayloadTypesCodec) {
  auto keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("k"));
  const Bytes vp8_key = {0x00, 0x00, 0x01, 0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00, 0xaa, 0xbb, 0xcc, 0xdd};
  const Bytes vp9 = {0x00, 0x00, 0x00, 0x01, 0x09, 0x82, 0x49, 0x83, 0x42, 0x00, 0x13, 0xf0, 0x0b, 0xb6};
  // An IDR slice: first_mb 0, slice_type 7, pps 0 (two bytes of header), then slice data.
  const Bytes h264 = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11, 0x22};
  struct Case {
    const char* name;
    std::optional<FrameCodec> codec;  // of payload type 96 on both sides; none: unknown
    Bytes frame;
    std::size_t clear;  // leading bytes left as they are
  };
  const Case cases[] = {
      {"vp8 key frame", FrameCodec::Vp8, vp8_key, 10},
      {"vp9 frame", FrameCodec::Vp9, vp9, 0},
      {"h264 frame", FrameCodec::H264, h264, 7},
      {"h264 frame of an unknown payload type", std::nullopt, h264, 7},
  };
  for (const Case& c : cases) {
    FrameCryptor sender = FrameCryptor::detached("ana", FrameDirection::Send, false, keys);
    FrameCryptor receiver = FrameCryptor::detached("ana", FrameDirection::Receive, false, keys);
    if (c.codec) {
      sender.set_codec(96, *c.codec);
      receiver.set_codec(96, *c.codec);
    }
    FakeFrame sent(c.frame, 1);
    ASSERT_TRUE(sender.chain()->run_stages(sent)) << c.name;
    ASSERT_GT(sent.data().size(), c.frame.size()) << c.name;
    EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.begin() + c.clear, sent.data().begin())) << c.name;
    FakeFrame arriving(sent.data(), 1);
    ASSERT_TRUE(receiver.chain()->run_stages(arriving)) << c.name;
    EXPECT_EQ(arriving.data(), c.frame) << c.name;
  }
}

// The library's mock sender, holding what is installed on it as the library's own sender
// does (the transformer, for as long as the sender lives).
class LibrarySender : public webrtc::MockRtpSender {
 public:
  explicit LibrarySender(int* destroyed) : destroyed_(destroyed) {
    using ::testing::Return;
    ON_CALL(*this, media_type()).WillByDefault(Return(cricket::MEDIA_TYPE_AUDIO));
    ON_CALL(*this, GetParameters()).WillByDefault(Return(webrtc::RtpParameters{}));
    ON_CALL(*this, SetEncoderToPacketizerFrameTransformer(::testing::_))
        .WillByDefault([this](rtc::scoped_refptr<webrtc::FrameTransformerInterface> t) {
          installed = std::move(t);
          ++installs;
        });
  }
  ~LibrarySender() override { ++*destroyed_; }
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> installed;
  int installs = 0;

 private:
  int* destroyed_;
};

struct Collect : webrtc::TransformedFrameCallback {
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> f) override {
    frames.push_back(std::move(f));
  }
  std::vector<std::unique_ptr<webrtc::TransformableFrameInterface>> frames;
};

// A sender's chain belongs to the binding's record of that sender: a cryptor or trailer
// handler never finds a chain by the sender's address (a new sender at a freed sender's
// address would get the old chain, never installed on it, and send in the clear), and
// the cryptor holds nothing that keeps the sender, whose chain holds the cryptor.
TEST(FrameCryptorOwnership, EachSenderGetsItsOwnChainAndNothingKeepsAGoneSender) {
  auto signalling = rtc::Thread::Create();
  signalling->Start();
  const Bytes opus = {0xfc, 1, 2, 3, 4};
  int destroyed = 0;
  std::weak_ptr<KeyRing> first_ring;
  std::optional<FrameCryptor> kept;  // outlives its sender, as a room's map may
  const void* first_address = nullptr;
  {
    auto first_keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("k1"));
    first_ring = first_keys.handle;
    auto first = rtc::make_ref_counted<::testing::NiceMock<LibrarySender>>(&destroyed);
    first_address = first.get();
    RtpSender sender(std::make_shared<detail::RtpSenderCore>(first, signalling.get(), nullptr), nullptr);
    kept.emplace(
        frame_cryptor_new_for_sender(PeerConnectionFactory(), "ana", EncryptionAlgorithm::AesGcm, sender, first_keys));
    PacketTrailerHandler trailer = PacketTrailerHandler::for_sender(sender);
    EXPECT_EQ(first->installs, 1) << "the handler joins the sender's one chain";
    EXPECT_EQ(trailer.chain(), kept->chain());
  }
  EXPECT_EQ(destroyed, 1) << "the sender went with its record: nothing in its chain holds it";

  auto second = rtc::make_ref_counted<::testing::NiceMock<LibrarySender>>(&destroyed);
  ::testing::Test::RecordProperty("address_reused", second.get() == first_address ? "yes" : "no");
  auto keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("k2"));
  RtpSender sender(std::make_shared<detail::RtpSenderCore>(second, signalling.get(), nullptr), nullptr);
  FrameCryptor cryptor =
      frame_cryptor_new_for_sender(PeerConnectionFactory(), "ana", EncryptionAlgorithm::AesGcm, sender, keys);
  ASSERT_EQ(second->installs, 1) << "a new sender gets a chain installed on it";
  ASSERT_TRUE(second->installed);
  auto out = rtc::make_ref_counted<Collect>();
  second->installed->RegisterTransformedFrameCallback(out);
  second->installed->Transform(std::make_unique<FakeFrame>(opus, 1));
  ASSERT_EQ(out->frames.size(), 1u);
  const auto data = out->frames[0]->GetData();
  EXPECT_EQ(data.size(), opus.size() + kFrameTrailerLength) << "the new sender's frames leave encrypted";
  second->installed->UnregisterTransformedFrameCallback();

  kept.reset();
  EXPECT_TRUE(first_ring.expired()) << "the first key ring went with the last holder of its cryptor";
}

TEST(DataPacketCryptor, RoundTripWithTheProviderAndAWrongKey) {
  auto keys = key_provider_with_shared_key(default_key_provider_options(), bytes_of("media key"));
  auto cryptor = data_packet_cryptor_new(EncryptionAlgorithm::AesGcm, keys);
  auto enc = data_packet_cryptor_encrypt(cryptor, "ana", 0, bytes_of("hola"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->key_index, 0u);
  EXPECT_EQ(*data_packet_cryptor_decrypt(cryptor, "ana", *enc), bytes_of("hola"));

  auto other = data_packet_cryptor_new(
      EncryptionAlgorithm::AesGcm, key_provider_with_shared_key(default_key_provider_options(), bytes_of("other key")));
  auto wrong = data_packet_cryptor_decrypt(other, "ana", *enc);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(), StartsWith("Decryption failed: "));
  EXPECT_EQ(key_provider_current_key_index(keys), 0);
}

}  // namespace
}  // namespace vokari::media
