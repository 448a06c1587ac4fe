// The room's end-to-end encryption manager over real senders and receivers of a peer
// connection: frames are run through the chains the cryptors were installed on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "fake_engine.h"
#include "media_runtime_test.h"
#include "media/transform/frame_transformer.h"
#include "media/peer/peer_connection_rtp.h"
#include "room/e2ee/data_track_encryption.h"
#include "room/e2ee/e2ee_manager.h"
#include "tests/media/fake_frame.h"
#include "tests/support/log_capture.h"

namespace vokari::room {
namespace {

using media::FrameDirection;
using media::FrameStageSlot;
using ::vokari::testkit::FakeFrame;
using ::vokari::testkit::LogCapture;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes the text's bytes with the default options, so two providers built from the same text can
// read each other's frames; the round trips below depend on that.
KeyProvider provider_with(std::string_view key) {
  return media::key_provider_with_shared_key(media::default_key_provider_options(), bytes_of(key));
}

// The encryption argument stands for what the media server claims about a track. Tests vary it to
// show which decisions follow the claim and which ignore it.
rarizur::TrackInfo track_record(std::string sid, rarizur::TrackType type, rarizur::Encryption::Type encryption) {
  rarizur::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(type);
  t.set_name("pista");
  t.set_encryption(encryption);
  return t;
}

// Ana is the local participant and beto the remote one; cryptors are looked up under these
// identities, not under the PA_ sids. The connection is never negotiated: transceivers exist for
// their frame chains, and the tests push frames through those by hand.
class E2eeTest : public testkit::MediaRuntimeTest {
 protected:
  void SetUp() override {
    auto pc = runtime()->factory().create_peer_connection({});
    ASSERT_TRUE(pc);
    pc_.emplace(std::move(*pc));
    rarizur::ParticipantInfo me;
    me.set_sid("PA_ana");
    me.set_identity("ana");
    local_.emplace(*new_local_participant(engine_, me, EncryptionType::Gcm));
    rarizur::ParticipantInfo other;
    other.set_sid("PA_beto");
    other.set_identity("beto");
    remote_.emplace(*new_remote_participant(engine_, other, true));
  }
  // Runs before the members are destroyed, so the connection closes while the participants and the
  // engine still exist.
  void TearDown() override { pc_->close(); }

  // Without keys the options stay empty, which is how encryption is switched off altogether. The
  // data flag is passed on either way, so a test can ask for data encryption on a manager that has
  // no keys. The 1 in the options is what e2ee_encryption_type is later expected to return.
  E2eeManagerParts manager(std::optional<KeyProvider> keys, bool data_encryption = true) {
    std::optional<E2eeOptions> options;
    if (keys) options = E2eeOptions{*keys, 1};
    return e2ee_manager_new(options, data_encryption, runtime());
  }

  // The presence of a track picks the direction: with one, the transceiver sends it and the type
  // argument is not used; without one, it only receives media of the given type.
  RtpTransceiver transceiver(const std::optional<media::MediaStreamTrack>& track, media::MediaType type) {
    media::RtpTransceiverInit init;
    init.direction = track ? media::RtpTransceiverDirection::SendOnly : media::RtpTransceiverDirection::RecvOnly;
    auto t = track ? media::peer_connection_add_transceiver(*pc_, *track, init)
                   : media::peer_connection_add_transceiver_for_media(*pc_, type, init);
    // An ASSERT would return without a value, which a function with a result cannot do, so the
    // helpers that return something check with EXPECT.
    EXPECT_TRUE(t);
    return *t;
  }

  // A published local audio track with its publication, as publishing leaves them.
  std::pair<LocalTrackPublication, LocalTrack> published_audio(std::string sid, rarizur::Encryption::Type encryption) {
    auto track = create_local_audio_track("voz", NativeAudioSource({}, 48000, 1, 0));
    // The transceiver is set before the track is copied into the publication and the result, so
    // both refer to the sender whose chain the cryptor is installed on.
    track.set_transceiver(transceiver(media::MediaStreamTrack(track.rtc_track()), media::MediaType::Audio));
    auto publication = new_local_publication(track_record(sid, rarizur::AUDIO, encryption), LocalTrack(track), {});
    EXPECT_TRUE(publication);
    return {*publication, LocalTrack(track)};
  }

  // A subscribed remote track of `beto` on a receiving transceiver.
  std::pair<RemoteTrackPublication, RemoteTrack> subscribed(std::string sid, rarizur::TrackType type,
                                                            rarizur::Encryption::Type encryption,
                                                            std::vector<int> trailer_features = {}) {
    auto record = track_record(sid, type, encryption);
    // Features have to be in the record before the publication is built from it. They arrive as
    // plain integers so that a test can write a list such as {1}.
    for (int f : trailer_features) record.add_packet_trailer_features(static_cast<rarizur::PacketTrailerFeature>(f));
    auto publication = new_remote_publication(record, true);
    EXPECT_TRUE(publication);
    if (type == rarizur::VIDEO) {
      // The remote track wraps a media track made from a local source, not one that arrived over
      // the connection. No media flows here; the tests need the track object and the frame chain
      // of the receiving transceiver.
      auto native = create_local_video_track("v", NativeVideoSource({640, 360}, false)).rtc_track();
      auto track = new_remote_video_track(sid, "pista", native);
      track.set_transceiver(transceiver(std::nullopt, media::MediaType::Video));
      return {*publication, RemoteTrack(track)};
    }
    // Every type other than VIDEO ends up here and becomes an audio track.
    auto native = create_local_audio_track("a", NativeAudioSource({}, 48000, 1, 0)).rtc_track();
    auto track = new_remote_audio_track(sid, "pista", native);
    track.set_transceiver(transceiver(std::nullopt, media::MediaType::Audio));
    return {*publication, RemoteTrack(track)};
  }

  // Members are destroyed in reverse order, so the engine handle declared first outlives the
  // participants built on it. The others are optional because they can only be built in SetUp,
  // once the media runtime is there.
  std::shared_ptr<testkit::FakeEngine> engine_ = std::make_shared<testkit::FakeEngine>();
  std::optional<media::PeerConnection> pc_;
  std::optional<LocalParticipant> local_;
  std::optional<RemoteParticipant> remote_;
};

// The media server's record of a track must not decide whether it is encrypted: a record
// saying "unencrypted" would otherwise make us send plaintext, or accept it.
TEST_F(E2eeTest, EveryTrackGetsACryptorWhateverTheServerRecordSays) {
  auto [m, cell] = manager(provider_with("clave de la sala"));
  for (auto encryption : {rarizur::Encryption::NONE, rarizur::Encryption::GCM}) {
    SCOPED_TRACE(encryption);
    // The suffix keeps the sids of the two rounds apart. Cryptors from the first round stay in
    // place, so two rounds with one local and one remote track each leave the four keys counted at
    // the end.
    const std::string suffix = std::to_string(encryption);
    auto [local_pub, local_track] = published_audio("TR_local" + suffix, encryption);
    e2ee_on_local_track_published(*m, *local_, local_pub, local_track);
    auto [remote_pub, remote_track] = subscribed("TR_remote" + suffix, rarizur::AUDIO, encryption);
    e2ee_on_track_subscribed(*m, *remote_, remote_pub, remote_track);

    auto sender = e2ee_cryptor(*m, "ana", "TR_local" + suffix);
    auto receiver = e2ee_cryptor(*m, "beto", "TR_remote" + suffix);
    ASSERT_TRUE(sender && receiver);
    EXPECT_TRUE(sender->enabled());
    EXPECT_TRUE(receiver->enabled());
    EXPECT_EQ(sender->participant_identity(), "ana");
    EXPECT_EQ(receiver->participant_identity(), "beto");
    // Installed on the real sender's and receiver's chains.
    auto sender_chain = handle_of(local_track).transceiver()->sender().core()->frame_chain();
    auto receiver_chain = handle_of(remote_track).transceiver()->receiver().core()->frame_chain();
    // Compares the chain itself: a cryptor working on a chain of its own would still report itself
    // enabled, yet no real frame would pass through it.
    EXPECT_EQ(sender->chain(), sender_chain);
    EXPECT_EQ(receiver->chain(), receiver_chain);
    EXPECT_NE(sender_chain->stage(FrameStageSlot::Cryptor), nullptr);
    EXPECT_NE(receiver_chain->stage(FrameStageSlot::Cryptor), nullptr);
  }
  EXPECT_EQ(e2ee_cryptor_keys(*m).size(), 4u);
}

TEST_F(E2eeTest, SenderChainEncryptsAndAnotherKeyCannotRead) {
  auto [m, cell] = manager(provider_with("clave de la sala"));
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  auto sender = e2ee_cryptor(*m, "ana", "TR_a");
  ASSERT_TRUE(sender);

  const Bytes opus = {0xfc, 1, 2, 3, 4, 5, 6, 7};
  FakeFrame frame(opus, 10);
  // The stages rewrite the frame's data in place, and a true result means that the frame may go
  // on.
  ASSERT_TRUE(sender->chain()->run_stages(frame));
  EXPECT_NE(frame.data(), opus);

  for (auto [key, readable] : {std::pair{"clave de la sala", true}, std::pair{"otra clave", false}}) {
    // A detached cryptor brings its own chain and needs no connection. It takes the sender's
    // identity, so the key is the one thing that differs between the two rounds.
    auto receiver = FrameCryptor::detached("ana", FrameDirection::Receive, true, provider_with(key));
    // Each round starts from a new frame holding the encrypted bytes, because a run may change the
    // data it is given.
    FakeFrame arriving(frame.data(), 10);
    EXPECT_EQ(receiver.chain()->run_stages(arriving), readable) << key;
    if (readable) {
      EXPECT_EQ(arriving.data(), opus);
    }
  }
}

TEST_F(E2eeTest, WithoutOptionsNoCryptorAndNoDataCipher) {
  // The data flag keeps its default of true, so the missing options alone must keep the data
  // cipher away.
  auto [m, cell] = manager(std::nullopt);
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  auto [rpub, rtrack] = subscribed("TR_b", rarizur::AUDIO, rarizur::Encryption::GCM);
  e2ee_on_track_subscribed(*m, *remote_, rpub, rtrack);
  EXPECT_TRUE(e2ee_cryptor_keys(*m).empty());
  EXPECT_FALSE(e2ee_enabled(*m));
  EXPECT_EQ(e2ee_encryption_type(*m), 0);
  EXPECT_FALSE(e2ee_key_provider(*m));
  EXPECT_FALSE(e2ee_data_encryption(*m));
  auto sealed = encrypt_data_packet(*m, "ana", bytes_of("hola"), 0);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), "DataPacketCryptor is not initialized");
  // The IV has the 12 bytes that sealed packets carry, so its length is no reason for the refusal.
  EXPECT_FALSE(decrypt_data_packet(*m, "ana", EncryptedPayload{bytes_of("x"), Bytes(12), 0}));
  EXPECT_EQ(debug_string(*m), "E2eeManager { enabled: false }");
}

TEST_F(E2eeTest, SetEnabledTouchesCryptorsOnlyOnAChange) {
  auto [m, cell] = manager(provider_with("k"));
  EXPECT_TRUE(e2ee_enabled(*m));
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  auto cryptor = e2ee_cryptor(*m, "ana", "TR_a");
  ASSERT_TRUE(cryptor);

  // Switched off behind the manager's back: a call with the stored value must not reach it.
  cryptor->set_enabled(false);
  // The flag has been true since the manager was made, so both calls repeat the stored value and
  // the cryptor stays off.
  e2ee_set_enabled(*m, true);
  e2ee_set_enabled(*m, true);
  EXPECT_FALSE(cryptor->enabled());

  // The flag has to pass through false first; only then is the following true a change that is
  // handed on to the cryptor.
  e2ee_set_enabled(*m, false);
  EXPECT_FALSE(cryptor->enabled());
  e2ee_set_enabled(*m, true);
  EXPECT_TRUE(cryptor->enabled());
  EXPECT_EQ(debug_string(*m), "E2eeManager { enabled: true }");
}

TEST_F(E2eeTest, CleanupDisablesAndEmptiesThenNewTracksFollowTheFlag) {
  auto [m, cell] = manager(provider_with("k"));
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  // This handle is taken before the cleanup because the manager can no longer find the cryptor
  // afterwards, and its state still has to be checked.
  auto cryptor = e2ee_cryptor(*m, "ana", "TR_a");
  // Off and on again leaves both the flag and the cryptor on, so the disabled state seen below
  // comes from the cleanup.
  e2ee_set_enabled(*m, false);
  e2ee_set_enabled(*m, true);
  e2ee_cleanup(*m);
  EXPECT_TRUE(e2ee_cryptor_keys(*m).empty());
  EXPECT_FALSE(cryptor->enabled());
  EXPECT_TRUE(e2ee_enabled(*m)) << "cleanup leaves the flag";

  auto [rpub, rtrack] = subscribed("TR_b", rarizur::AUDIO, rarizur::Encryption::GCM);
  // The new cryptor takes its state from the manager's flag, which the cleanup left on, and not
  // from the cryptors that were disabled.
  e2ee_on_track_subscribed(*m, *remote_, rpub, rtrack);
  auto fresh = e2ee_cryptor(*m, "beto", "TR_b");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->enabled());
}

TEST_F(E2eeTest, RemovalIsByParticipantAndSidAndAMissingOneChangesNothing) {
  auto [m, cell] = manager(provider_with("k"));
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  auto [rpub, rtrack] = subscribed("TR_b", rarizur::AUDIO, rarizur::Encryption::GCM);
  e2ee_on_track_subscribed(*m, *remote_, rpub, rtrack);

  // This track is built but never reported to the manager as subscribed, so no cryptor exists for
  // beto and TR_c.
  auto [never, never_track] = subscribed("TR_c", rarizur::AUDIO, rarizur::Encryption::GCM);
  LogCapture capture("room.e2ee");
  e2ee_on_track_unsubscribed(*m, *remote_, never);
  // The line is logged before it is known whether there is anything to remove, so it appears here
  // although both keys remain.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"removing frame cryptor for beto"});
  EXPECT_EQ(e2ee_cryptor_keys(*m).size(), 2u);

  e2ee_on_track_unsubscribed(*m, *remote_, rpub);
  EXPECT_EQ(e2ee_cryptor_keys(*m), (std::vector<CryptorKey>{{"ana", "TR_a"}}));
  e2ee_on_local_track_unpublished(*m, *local_, pub);
  EXPECT_TRUE(e2ee_cryptor_keys(*m).empty());
}

TEST_F(E2eeTest, TrailerHandlerFollowsAdvertisedFeaturesEvenOnAnUnencryptedRecord) {
  auto [m, cell] = manager(provider_with("k"));
  LogCapture capture("room.e2ee");
  auto [with, with_track] = subscribed("TR_v1", rarizur::VIDEO, rarizur::Encryption::NONE, {1});
  e2ee_on_track_subscribed(*m, *remote_, with, with_track);
  auto [without, without_track] = subscribed("TR_v2", rarizur::VIDEO, rarizur::Encryption::GCM, {});
  e2ee_on_track_subscribed(*m, *remote_, without, without_track);

  const auto& video = std::get<RemoteVideoTrack>(with_track);
  ASSERT_TRUE(video.rtc_track().packet_trailer_handler());
  EXPECT_FALSE(std::get<RemoteVideoTrack>(without_track).rtc_track().packet_trailer_handler());
  // The handler's stage sits on the receiver's chain, next to the cryptor.
  auto chain = handle_of(with_track).transceiver()->receiver().core()->frame_chain();
  EXPECT_NE(chain->stage(FrameStageSlot::Trailer), nullptr);
  EXPECT_NE(chain->stage(FrameStageSlot::Cryptor), nullptr);
  // Both video tracks have a cryptor; the advertised features decide about the trailer handler
  // alone.
  EXPECT_EQ(e2ee_cryptor_keys(*m).size(), 2u);
  // The order counts. TR_v1 gives two lines, one for its handler and one for its NONE record;
  // TR_v2 gives one, since its record says GCM and it advertises no feature.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "attached packet_trailer handler for subscribed track TR_v1 from beto",
                "server reports track TR_v1 as unencrypted; decrypting it end to end all the same",
                "skipping packet_trailer handler for subscribed track TR_v2 from beto without advertised packet "
                "trailer support"}));
}

TEST_F(E2eeTest, CryptorStatesReachTheRoomsCell) {
  // A key ring without keys: the first frame reports MissingKey and is dropped.
  auto [m, cell] = manager(KeyProvider{std::make_shared<media::KeyRing>(media::default_key_provider_options())});
  std::vector<std::pair<std::string, FrameCryptionState>> seen;
  // Set before the track is published so that the first report is not missed. The list is read
  // right after the frame has run, without waiting, so the report must be delivered within
  // run_stages.
  cell->set([&](const std::string& identity, FrameCryptionState state) { seen.emplace_back(identity, state); });
  auto [pub, track] = published_audio("TR_a", rarizur::Encryption::GCM);
  e2ee_on_local_track_published(*m, *local_, pub, track);
  FakeFrame frame({0xfc, 1, 2, 3}, 1);
  EXPECT_FALSE(e2ee_cryptor(*m, "ana", "TR_a")->chain()->run_stages(frame)) << "nothing leaves in clear";
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, FrameCryptionState>>{{"ana", FrameCryptionState::MissingKey}}));
}

// The cell runs its callback outside its own lock: a listener that replaces the callback
// while a report is being delivered (as the room does when it closes) goes on, where a
// lock held across the callback would stop that thread for good.
TEST(EncryptionStateCellTest, ACallbackMayReplaceItselfWhileItRuns) {
  auto cell = std::make_shared<EncryptionStateCell>();
  int calls = 0;
  // The cell stores this callback, so a shared pointer captured here would make the cell own
  // itself and never be freed.
  cell->set([&, weak = std::weak_ptr<EncryptionStateCell>(cell)](const std::string&, FrameCryptionState) {
    ++calls;
    if (auto c = weak.lock()) c->set(std::nullopt);
  });
  // Runs on a second thread so that a deadlock shows up as a timeout in this one.
  auto done = std::async(std::launch::async, [&] {
    cell->fire("ana", FrameCryptionState::Ok);
    cell->fire("ana", FrameCryptionState::Ok);
  });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the report's thread waits on the cell's own lock";
    // Returning would not help: the future of std::async waits for its thread when destroyed, and
    // that thread is stuck. _Exit ends the process without running destructors.
    std::_Exit(1);
  }
  // The first report counts one and clears the callback, so the second finds nothing to call.
  EXPECT_EQ(calls, 1) << "the replaced callback hears no later report";
}

TEST_F(E2eeTest, DataPacketsRoundTripAndAForeignKeyYieldsNothing) {
  auto [m, cell] = manager(provider_with("clave"));
  auto [other, other_cell] = manager(provider_with("otra"));
  EXPECT_EQ(e2ee_encryption_type(*m), 1);
  ASSERT_TRUE(e2ee_key_provider(*m));
  auto sealed = encrypt_data_packet(*m, "ana", bytes_of("hola"), 0);
  // The message is evaluated only when the check fails, which matters because error() may not be
  // called on a result that holds a value.
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(sealed->iv.size(), 12u);
  EXPECT_EQ(decrypt_data_packet(*m, "ana", *sealed), bytes_of("hola"));

  LogCapture capture("room.e2ee");
  EXPECT_FALSE(decrypt_data_packet(*other, "ana", *sealed));
  ASSERT_EQ(capture.lines().size(), 1u);
  // Only the prefix is compared; the rest is the reason reported by the decryption itself.
  EXPECT_TRUE(capture.lines()[0].starts_with("handle_encrypted_data error: Decryption failed: ")) << capture.lines()[0];
}

// While the room encrypts data, a packet that arrived in clear never reaches a listener.
TEST_F(E2eeTest, PlaintextDataIsDroppedOnlyWhileTheRoomEncryptsData) {
  auto [encrypting, c1] = manager(provider_with("k"), true);
  auto [media_only, c2] = manager(provider_with("k"), false);
  auto [plain, c3] = manager(std::nullopt, true);
  struct Case {
    E2eeManager* manager;
    EncryptionType arrived;
    bool accepted;
  };
  // The last two cases accept clear data for different reasons: one manager has keys but leaves
  // data out, the other has the data flag set but no keys.
  const Case cases[] = {
      {encrypting.get(), EncryptionType::None, false},
      {encrypting.get(), EncryptionType::Gcm, true},
      {media_only.get(), EncryptionType::None, true},
      {plain.get(), EncryptionType::None, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the counts apart: a refusal logs one line, an accepted
    // packet none.
    LogCapture capture("room.e2ee");
    EXPECT_EQ(e2ee_accept_incoming_data(*c.manager, c.arrived, "a user packet", "beto"), c.accepted);
    EXPECT_EQ(capture.lines().size(), c.accepted ? 0u : 1u);
  }
}

TEST_F(E2eeTest, DataTrackProvidersExistOnlyWhileTheRoomEncryptsData) {
  auto identity = std::make_shared<const std::string>("ana");
  auto [media_only, c1] = manager(provider_with("k"), false);
  auto [none, c2] = manager(std::nullopt, true);
  for (const auto& m : {media_only, none}) {
    EXPECT_FALSE(data_track_encryption_provider(m, identity));
    EXPECT_FALSE(data_track_decryption_provider(m));
  }
  auto [m, cell] = manager(provider_with("k"), true);
  auto encrypt = data_track_encryption_provider(m, identity);
  auto decrypt = data_track_decryption_provider(m);
  ASSERT_TRUE(encrypt && decrypt);
  EXPECT_EQ(debug_string(*encrypt),
            "DataTrackEncryptionProvider { manager: E2eeManager { enabled: true }, sender_identity: \"ana\" }");
  EXPECT_EQ(debug_string(*decrypt), "DataTrackDecryptionProvider { manager: E2eeManager { enabled: true } }");

  // The key the provider uses now goes with the frame.
  ASSERT_TRUE(media::key_provider_set_shared_key(*e2ee_key_provider(*m), 3, bytes_of("k3")));
  auto frame = encrypt->encrypt(bytes_of("cuadro"));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->key_index, 3);
  EXPECT_EQ(decrypt->decrypt(frame->payload, frame->iv, frame->key_index, "ana"), bytes_of("cuadro"));
  // Payload, IV and identity are the same as in the call that succeeded; only the index differs,
  // so the failure comes from the choice of key.
  auto wrong = decrypt->decrypt(frame->payload, frame->iv, 0, "ana");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "the E2EE manager could not decrypt the payload");
}

}  // namespace
}  // namespace vokari::room
