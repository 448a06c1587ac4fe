// End-to-end encryption between rooms on the real engine against the Go test media
// server: two rooms with the same key hear each other's tone and report the encryption
// state Ok; a room with another key hears silence and reports the failure; the server
// forwards encrypted frames only, even when it announces the track as unencrypted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "engine_room_kit.h"
#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/publish.h"
#include "room/room.h"
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using ::vokari::testkit::energy_at;
using ::vokari::testkit::random_hex;
using ::vokari::testkit::TonePusher;

constexpr double kToneHz = 440;
// One second of mono 48 kHz audio.

KeyProvider provider_with(std::string_view key) {
  const Bytes bytes(key.begin(), key.end());
  return media::key_provider_with_shared_key(media::default_key_provider_options(), bytes);
}

class RoomE2eeE2e : public EngineRoomTest {
 protected:
  struct Joined {
    Room room;
    RoomEventReceiver events;
    std::string identity;
    std::shared_ptr<E2eeManager> e2ee;
  };

  // A room whose options carry end-to-end options with the shared key `key`: its
  // dependencies are made from those options and the manager made from them.
  Joined join(std::string_view key) {
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    options.e2ee = E2eeOptions{provider_with(key), 1};
    rtc_engine::SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    auto made_e2ee = e2ee_manager_new(options.e2ee, true);
    DefaultServiceParts parts;
    parts.e2ee = made_e2ee.manager;
    parts.e2ee_states = made_e2ee.state_cell;
    auto deps = engine_room_deps(options, std::move(env), std::move(parts));
    const std::string identity = random_hex(64);
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return Joined{made->first, std::move(made->second), identity, made_e2ee.manager};
  }

  // The audio packets the server forwarded from `identity`'s tracks: {encrypted, plain}.
  std::pair<std::int64_t, std::int64_t> forwarded_audio(const std::string& identity) {
    std::pair<std::int64_t, std::int64_t> out{0, 0};
    const auto counts = server.get("/media_encryption");
    for (const auto& track : counts["tracks"]) {
      if (track["identity"] != identity) continue;
      out.first += track["encrypted"].get<std::int64_t>();
      out.second += track["plain"].get<std::int64_t>();
    }
    return out;
  }

  std::string room_name = "cifrada-" + random_hex(8);
};

bool failure_state(FrameCryptionState s) {
  return s == FrameCryptionState::DecryptionFailed || s == FrameCryptionState::MissingKey;
}

bool has_cryptor(const E2eeManager& manager, const std::string& identity, const std::string& sid) {
  const auto keys = e2ee_cryptor_keys(manager);
  return std::find(keys.begin(), keys.end(), CryptorKey{identity, sid}) != keys.end();
}

// Run as the server normally behaves, and with the server announcing every track as
// unencrypted: that record changes nothing, the tone still travels encrypted.
class RoomE2eeServerRecord : public RoomE2eeE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(RoomE2eeServerRecord, TheSameKeyHearsTheToneAnotherKeyHearsSilenceAndReportsTheFailure) {
  ASSERT_TRUE(server.ok());
  const bool marked_unencrypted = GetParam();
  if (marked_unencrypted) {
    ASSERT_EQ(server.post("/mark_unencrypted", {{"enabled", true}}).value("ok", false), true);
  }
  auto ana = join("clave-de-la-sala");
  auto beto = join("clave-de-la-sala");
  auto carla = join("otra-clave");

  NativeAudioSource source({}, 48000, 1, 0);
  TonePusher tone(source, kToneHz);
  auto track = create_local_audio_track("tono", source);
  auto published =
      block(publish_track(ana.room.local_participant(), track, TrackPublishOptions{}, std::nullopt, *ana.room->clock));
  ASSERT_TRUE(published) << to_string(published.error());
  const std::string sid = published->sid();
  const auto from_ana = [&](const auto& e) { return e.participant.identity() == ana.identity; };

  // Beto: the tone decodes, and his receiver's cryptor reports Ok for Ana.
  auto at_beto = wait_for<event::TrackSubscribed>(beto.events, from_ana);
  ASSERT_TRUE(at_beto);
  const auto heard = listen(*at_beto, 1, std::chrono::seconds(5));
  ASSERT_GE(heard.size(), kSecond);
  const std::vector<std::int16_t> second(heard.end() - kSecond, heard.end());
  const double loud = energy_at(second, kToneHz);
  EXPECT_GT(loud, 20 * energy_at(second, kToneHz / 2));
  EXPECT_GT(loud, 20 * energy_at(second, 1000));
  auto ok = wait_for<event::EncryptionStateChanged>(beto.events, [&](const event::EncryptionStateChanged& e) {
    return e.participant.handle().identity() == ana.identity && e.state == FrameCryptionState::Ok;
  });
  EXPECT_TRUE(ok);

  // Carla subscribes too, but her key does not open Ana's frames: no energy at the tone,
  // and her cryptor reports the failure (nothing is ever Ok for Ana there).
  auto at_carla = wait_for<event::TrackSubscribed>(carla.events, from_ana);
  ASSERT_TRUE(at_carla);
  const auto garbled = listen(*at_carla, 1, std::chrono::seconds(5));
  if (garbled.size() >= kSecond) {
    const std::vector<std::int16_t> last(garbled.end() - kSecond, garbled.end());
    EXPECT_LT(energy_at(last, kToneHz), loud / 1000);
  }
  bool ok_at_carla = false;
  auto failed = wait_for<event::EncryptionStateChanged>(carla.events, [&](const event::EncryptionStateChanged& e) {
    if (e.participant.handle().identity() == ana.identity && e.state == FrameCryptionState::Ok) ok_at_carla = true;
    return e.participant.handle().identity() == ana.identity && failure_state(e.state);
  });
  ASSERT_TRUE(failed);
  EXPECT_FALSE(ok_at_carla);

  // What the server forwarded was encrypted frames only.
  const auto [encrypted, plain] = forwarded_audio(ana.identity);
  EXPECT_GT(encrypted, 50);
  EXPECT_EQ(plain, 0);

  // The server's record reached both sides as it was sent; the cryptors are there all the same.
  const auto expected_record = marked_unencrypted ? EncryptionType::None : EncryptionType::Gcm;
  EXPECT_EQ(published->encryption_type(), expected_record);
  EXPECT_EQ(at_beto->publication.encryption_type(), expected_record);
  EXPECT_TRUE(has_cryptor(*ana.e2ee, ana.identity, sid));
  EXPECT_TRUE(has_cryptor(*beto.e2ee, ana.identity, sid));
  EXPECT_TRUE(has_cryptor(*carla.e2ee, ana.identity, sid));

  ASSERT_TRUE(block(room_close(carla.room)));
  ASSERT_TRUE(block(room_close(beto.room)));
  ASSERT_TRUE(block(room_close(ana.room)));
}

INSTANTIATE_TEST_SUITE_P(, RoomE2eeServerRecord, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("MarkedUnencrypted") : std::string("AsPublished");
                         });

// The sessions' data decryptor opens what a manager with the same key sealed, and nothing
// sealed under another key.
TEST(RoomDataDecryptor, OpensOnlyPacketsOfTheSameKey) {
  auto sealer = e2ee_manager_new(E2eeOptions{provider_with("clave-de-la-sala"), 1}, true);
  auto same = e2ee_manager_new(E2eeOptions{provider_with("clave-de-la-sala"), 1}, true);
  auto other = e2ee_manager_new(E2eeOptions{provider_with("otra-clave"), 1}, true);
  const std::string text = "hola, Beto";
  const Bytes plain(text.begin(), text.end());
  auto sealed = encrypt_data_packet(*sealer.manager, "ana", plain, 0);
  ASSERT_TRUE(sealed) << sealed.error();
  rarizur::EncryptedPacket packet;
  packet.set_encryption_type(rarizur::Encryption::GCM);
  packet.set_iv(std::string(sealed->iv.begin(), sealed->iv.end()));
  packet.set_key_index(sealed->key_index);
  packet.set_encrypted_value(std::string(sealed->data.begin(), sealed->data.end()));

  auto opened = data_decryptor(same.manager)("ana", packet);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  EXPECT_FALSE(data_decryptor(other.manager)("ana", packet));
}

}  // namespace
}  // namespace vokari::room
