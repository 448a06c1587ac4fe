// Clients in one media room of the test media server, with real peer connections on the
// loopback interface: a tone pushed by one reaches the others, data packets are relayed
// with the sender stamped by the server, late joiners get the tracks published before
// them, departures are announced, and end-to-end encrypted frames and data pass through
// the server untouched.
#include <gtest/gtest.h>

#include "media/e2ee/frame_cipher.h"
#include "tests/e2e/test_client.h"

namespace vokari::e2e {
namespace {

using json = nlohmann::json;
using media::FrameCryptionState;

constexpr double kToneHz = 440;

media::Bytes key_of(std::string_view s) { return media::Bytes(s.begin(), s.end()); }

// The tone stands out at its frequency against its neighbours an octave away and above.
void expect_tone(const std::vector<std::int16_t>& heard, const std::string& who) {
  ASSERT_GE(heard.size(), 48000u) << who << ": one second of the tone";
  const double tone = energy_at(heard, kToneHz);
  EXPECT_GT(tone, 20 * energy_at(heard, kToneHz / 2)) << who;
  EXPECT_GT(tone, 20 * energy_at(heard, 1000)) << who;
  EXPECT_GT(tone, 20 * energy_at(heard, 2500)) << who;
}

// Packets of `track_sid` the server has forwarded to the participant `sid`.
std::int64_t forwarded_to(testkit::MediaServerProcess& server, const std::string& sid, const std::string& track_sid) {
  json state = server.get("/state");
  for (const auto& room : state.value("rooms", json::array()))
    for (const auto& p : room.value("participants", json::array())) {
      if (p.value("sid", "") != sid) continue;
      for (const auto& d : p.value("subscribed", json::array()))
        if (d.value("track_sid", "") == track_sid) return d.value("packets", std::int64_t{0});
    }
  return 0;
}

std::optional<ReceivedData> wait_user_data(TestClient& c, const std::string& payload) {
  auto match = [&](const ReceivedData& d) { return d.user && d.user->payload() == payload; };
  if (!c.data.wait_until([&](const auto& v) { return std::any_of(v.begin(), v.end(), match); }, kWait))
    return std::nullopt;
  for (auto& d : c.data.items())
    if (match(d)) return d;
  return std::nullopt;
}

// Each scenario runs in both peer-connection modes (plain tests: ctest cannot attach
// properties to the names gtest gives parameterised tests).
class MediaRoom : public ::testing::Test {
 protected:
  ClientOptions options(std::string label) {
    ClientOptions o;
    o.label = std::move(label);
    o.single_pc = single_pc;
    return o;
  }

  void tone_data_late_joiner_and_departure();
  void same_key_decodes();
  void different_keys_do_not_decode();

  bool single_pc = false;

  testkit::MediaServerProcess server;
  std::string room = random_hex(16);
};

void MediaRoom::tone_data_late_joiner_and_departure() {
  ASSERT_TRUE(server.ok());
  TestClient a(server, room, options("A"));
  TestClient b(server, room, options("B"));
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());

  auto track_sid = a.publish_tone(kToneHz);
  ASSERT_TRUE(track_sid);

  // B gets A's track under the stream id "participant sid|track sid" and hears the tone.
  auto at_b = b.wait_track_from(a.sid());
  ASSERT_TRUE(at_b) << "B got no track from A";
  EXPECT_EQ(at_b->stream_id, a.sid() + "|" + *track_sid);
  EXPECT_EQ(at_b->track_id, *track_sid);
  {
    AudioListener listener(*at_b);
    expect_tone(listener.hear(1.0), "B");
  }

  // A data packet in which A claims to be someone else reaches B with A as its sender.
  const std::string impostor = random_hex(64);
  ASSERT_TRUE(a.send_user("hola B", std::string("saludo"), pb::DataPacket::RELIABLE, {}, impostor, "PA_otro"));
  auto got = wait_user_data(b, "hola B");
  ASSERT_TRUE(got) << "B got no data packet";
  EXPECT_EQ(got->channel, "_reliable");
  EXPECT_EQ(got->packet.kind(), pb::DataPacket::RELIABLE);
  EXPECT_EQ(got->packet.participant_identity(), a.identity());
  EXPECT_EQ(got->packet.participant_sid(), a.sid());
  EXPECT_EQ(got->user->participant_identity(), a.identity());
  EXPECT_EQ(got->user->participant_sid(), a.sid());
  EXPECT_EQ(got->packet.sequence(), 1u);
  ASSERT_TRUE(got->user->has_topic());
  EXPECT_EQ(got->user->topic(), "saludo");

  // A lossy packet travels on the lossy channels (it may be lost, so it is sent until one
  // arrives).
  bool lossy_arrived = false;
  for (int i = 0; i < 20 && !lossy_arrived; ++i) {
    ASSERT_TRUE(a.send_user("rapido " + std::to_string(i), std::nullopt, pb::DataPacket::LOSSY));
    lossy_arrived = b.data.wait_until(
        [](const auto& v) {
          return std::any_of(v.begin(), v.end(),
                             [](const ReceivedData& d) { return d.user && d.user->payload().starts_with("rapido "); });
        },
        std::chrono::seconds(2));
  }
  ASSERT_TRUE(lossy_arrived) << "no lossy packet reached B";
  for (const auto& d : b.data.items()) {
    if (!d.user || !d.user->payload().starts_with("rapido ")) continue;
    EXPECT_EQ(d.channel, "_lossy");
    EXPECT_EQ(d.packet.kind(), pb::DataPacket::LOSSY);
    EXPECT_EQ(d.packet.participant_identity(), a.identity());
    EXPECT_FALSE(d.user->has_topic());
  }

  // C joins after the track was published: it is in C's join response and C receives it.
  TestClient c(server, room, options("C"));
  ASSERT_TRUE(c.join());
  const auto joined = c.join_response();
  const auto others = joined.other_participants();
  auto a_info = std::find_if(others.begin(), others.end(), [&](const auto& p) { return p.sid() == a.sid(); });
  ASSERT_NE(a_info, others.end());
  ASSERT_EQ(a_info->tracks_size(), 1);
  EXPECT_EQ(a_info->tracks(0).sid(), *track_sid);
  auto at_c = c.wait_track_from(a.sid());
  ASSERT_TRUE(at_c) << "C got no track from A";
  EXPECT_EQ(at_c->stream_id, a.sid() + "|" + *track_sid);
  {
    AudioListener listener(*at_c);
    expect_tone(listener.hear(1.0), "C");
  }

  // A data packet for C only does not reach B.
  ASSERT_TRUE(a.send_user("solo C", std::nullopt, pb::DataPacket::RELIABLE, {c.identity()}));
  ASSERT_TRUE(wait_user_data(c, "solo C"));
  ASSERT_TRUE(a.send_user("para todos", std::nullopt, pb::DataPacket::RELIABLE));
  ASSERT_TRUE(wait_user_data(b, "para todos"));  // sent after "solo C" on the same ordered path
  for (const auto& d : b.data.items()) EXPECT_FALSE(d.user && d.user->payload() == "solo C");

  // A leaves: B and C are told.
  const std::string a_sid = a.sid();
  a.leave();
  EXPECT_TRUE(b.wait_participant_state(a_sid, pb::ParticipantInfo::DISCONNECTED));
  EXPECT_TRUE(c.wait_participant_state(a_sid, pb::ParticipantInfo::DISCONNECTED));
}

void MediaRoom::same_key_decodes() {
  ASSERT_TRUE(server.ok());
  auto o_a = options("A");
  auto o_b = options("B");
  o_a.frame_key = o_b.frame_key = key_of("clave de la sala");
  o_a.encrypt_data = o_b.encrypt_data = true;
  TestClient a(server, room, o_a);
  TestClient b(server, room, o_b);
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  auto track_sid = a.publish_tone(kToneHz);
  ASSERT_TRUE(track_sid);
  auto at_b = b.wait_track_from(a.sid());
  ASSERT_TRUE(at_b);
  {
    AudioListener listener(*at_b);
    expect_tone(listener.hear(1.0), "B");
  }
  EXPECT_TRUE(b.wait_receive_state(FrameCryptionState::Ok));
  EXPECT_FALSE(b.receive_state_seen(FrameCryptionState::DecryptionFailed));

  ASSERT_TRUE(a.send_user("secreto", std::string("privado"), pb::DataPacket::RELIABLE));
  auto got = wait_user_data(b, "secreto");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->encrypted);
  EXPECT_TRUE(got->decrypted);
  EXPECT_EQ(got->packet.participant_identity(), a.identity());
  EXPECT_EQ(got->user->topic(), "privado");

  json data = server.get("/state")["data"];
  EXPECT_GE(data.value("encrypted", 0), 1) << data.dump();
  EXPECT_EQ(data.value("plaintext", -1), 0) << data.dump();
}

void MediaRoom::different_keys_do_not_decode() {
  ASSERT_TRUE(server.ok());
  auto o_a = options("A");
  auto o_b = options("B");
  o_a.frame_key = key_of("clave de A");
  o_b.frame_key = key_of("otra clave");
  TestClient a(server, room, o_a);
  TestClient b(server, room, o_b);
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  auto track_sid = a.publish_tone(kToneHz);
  ASSERT_TRUE(track_sid);
  auto at_b = b.wait_track_from(a.sid());
  ASSERT_TRUE(at_b);
  ASSERT_TRUE(b.wait_receive_state(FrameCryptionState::DecryptionFailed));
  // The receiver's cryptor is installed when the track is announced to the client; the
  // server may forward a few packets before that (with one connection it starts on the
  // section before the client has the answer). Those may still be played out for a
  // moment: a second of audio passes before the listening starts.
  AudioListener listener(*at_b);
  auto forwarded_past = [&](std::int64_t n) {
    auto next_look = std::chrono::steady_clock::now();
    return [&, n, next_look]() mutable {
      if (std::chrono::steady_clock::now() < next_look) return false;
      next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
      return forwarded_to(server, b.sid(), *track_sid) >= n;
    };
  };
  listener.count_loud(forwarded_past(forwarded_to(server, b.sid(), *track_sid) + 50));
  // While the server forwards another 150 packets (three seconds of audio), nothing loud
  // comes out of B's decoder.
  const std::int64_t start = forwarded_to(server, b.sid(), *track_sid);
  const int loud = listener.count_loud(forwarded_past(start + 150));
  EXPECT_GE(forwarded_to(server, b.sid(), *track_sid), start + 150) << "the server stopped forwarding";
  EXPECT_EQ(loud, 0);
  EXPECT_FALSE(b.receive_state_seen(FrameCryptionState::Ok));
}

TEST_F(MediaRoom, TwoPcToneAndDataReachTheOthersLateJoinerGetsTheTrackDepartureIsAnnounced) {
  tone_data_late_joiner_and_departure();
}
TEST_F(MediaRoom, OnePcToneAndDataReachTheOthersLateJoinerGetsTheTrackDepartureIsAnnounced) {
  single_pc = true;
  tone_data_late_joiner_and_departure();
}
TEST_F(MediaRoom, TwoPcSameKeyEncryptedAudioDecodesAndTheServerSeesOnlyEncryptedData) { same_key_decodes(); }
TEST_F(MediaRoom, OnePcSameKeyEncryptedAudioDecodesAndTheServerSeesOnlyEncryptedData) {
  single_pc = true;
  same_key_decodes();
}
TEST_F(MediaRoom, TwoPcDifferentKeysNoAudioDecodes) { different_keys_do_not_decode(); }
TEST_F(MediaRoom, OnePcDifferentKeysNoAudioDecodes) {
  single_pc = true;
  different_keys_do_not_decode();
}

}  // namespace
}  // namespace vokari::e2e
