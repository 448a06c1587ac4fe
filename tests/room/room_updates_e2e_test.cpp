// Rooms on the real engine against the Go test media server: what the server says about
// the room and its participants (room record, speakers, connection quality, a new token,
// a mute it asks for, the video layers it wants) reaches the listeners and the media, and
// so does a chat message from another room.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "room/data.h"
#include "room/publish.h"
#include "tests/room/engine_room_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using ::vokari::testkit::random_hex;

// The events of type E among `events`, in order.
template <class E>
std::vector<E> only(const std::vector<RoomEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

std::vector<std::string> identities(const std::vector<Participant>& participants) {
  std::vector<std::string> out;
  for (const auto& p : participants) out.push_back(p.handle().identity());
  return out;
}

class RoomUpdatesE2e : public EngineRoomTest {
 protected:
  JoinedRoom join(RoomOptions options = {}) { return join_room(room_name, random_hex(64), std::move(options)); }
  void push(const JoinedRoom& to, const json& response) { EngineRoomTest::push(room_name, to, response); }

  // `who` publishes `track`; its publication.
  LocalTrackPublication publish(JoinedRoom& who, const LocalTrack& track, TrackPublishOptions options = {}) {
    auto published = block(publish_track(who.room.local_participant(), track, options, std::nullopt, *who.room->clock));
    if (!published) throw std::runtime_error("publish failed: " + to_string(published.error()));
    return *published;
  }

  // Waits until `who` knows every one of `others` as a remote participant.
  void await_known(const JoinedRoom& who, std::initializer_list<const JoinedRoom*> others) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      if (std::ranges::all_of(
              others, [&](const JoinedRoom* o) { return who.room.remote_participant(o->identity).has_value(); }))
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the others never showed up";
  }

  std::string room_name = "sala-" + random_hex(8);
};

TEST_F(RoomUpdatesE2e, TheServerChangesTheRoomRecordAndRefreshesTheToken) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  const RoomRecord joined = ana.room.record();
  ASSERT_TRUE(joined.sid);
  auto update = [&](const std::string& metadata, std::int64_t created, std::uint32_t participants) {
    return json{{"room_update",
                 {{"room",
                   {{"sid", *joined.sid},
                    {"name", joined.name},
                    {"metadata", metadata},
                    {"creation_time_ms", created},
                    {"empty_timeout", joined.empty_timeout},
                    {"departure_timeout", joined.departure_timeout},
                    {"max_participants", joined.max_participants},
                    {"num_participants", participants},
                    {"num_publishers", joined.num_publishers}}}}}};
  };

  // New metadata: its own event, then the whole record.
  push(ana, update("reunión semanal", joined.creation_time_ms, joined.num_participants));
  auto first = take_until<event::RoomUpdated>(ana.events);
  ASSERT_GE(first.size(), 2u);
  auto* changed = std::get_if<event::RoomMetadataChanged>(&first[first.size() - 2]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->old_metadata, "");
  EXPECT_EQ(changed->metadata, "reunión semanal");
  EXPECT_EQ(std::get<event::RoomUpdated>(first.back()).room.metadata, "reunión semanal");

  // Only the creation time differs: stored without an event. The next change is the
  // next event the listener sees.
  const std::int64_t later = joined.creation_time_ms + 5000;
  push(ana, update("reunión semanal", later, joined.num_participants));
  push(ana, update("reunión semanal", later, joined.num_participants + 3));
  auto second = take_until<event::RoomUpdated>(ana.events);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(only<event::RoomUpdated>(second).size(), 1u);
  EXPECT_TRUE(only<event::RoomMetadataChanged>(second).empty());
  const auto& record = std::get<event::RoomUpdated>(second.back()).room;
  EXPECT_EQ(record.num_participants, joined.num_participants + 3);
  EXPECT_EQ(record.creation_time_ms, later);
  EXPECT_EQ(record.sid, joined.sid);
  EXPECT_EQ(ana.room.record().metadata, "reunión semanal");

  // A new token goes to the listener as it came.
  const std::string token = server.mint(room_name, ana.identity);
  push(ana, {{"refresh_token", token}});
  auto refreshed = take_until<event::TokenRefreshed>(ana.events);
  ASSERT_FALSE(refreshed.empty());
  EXPECT_EQ(std::get<event::TokenRefreshed>(refreshed.back()).token, token);

  EXPECT_TRUE(block(room_close(ana.room)));
}

TEST_F(RoomUpdatesE2e, SpeakersComeQuietestFirstAndQualitiesByTheirNames) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  auto carla = join();
  await_known(beto, {&ana, &carla});
  const std::string ana_sid = beto.room.remote_participant(ana.identity)->sid();
  const std::string carla_sid = beto.room.remote_participant(carla.identity)->sid();
  const std::string beto_sid = beto.room.local_participant().sid();

  // Beto himself and Ana speak equally loud and keep the server's order; the unknown and
  // the malformed sids are passed over.
  push(beto, {{"speakers_changed",
               {{"speakers", json::array({{{"sid", carla_sid}, {"level", 0.9}, {"active", true}},
                                          {{"sid", beto_sid}, {"level", 0.5}, {"active", true}},
                                          {{"sid", "PA_nadie"}, {"level", 0.1}, {"active", true}},
                                          {{"sid", "XX_mal"}, {"level", 0.1}, {"active", true}},
                                          {{"sid", ana_sid}, {"level", 0.5}, {"active", true}}})}}}});
  auto speaking = take_until<event::ActiveSpeakersChanged>(beto.events);
  ASSERT_FALSE(speaking.empty());
  const std::vector<std::string> loudest_last{beto.identity, ana.identity, carla.identity};
  EXPECT_EQ(identities(std::get<event::ActiveSpeakersChanged>(speaking.back()).speakers), loudest_last);
  EXPECT_EQ(identities(beto.room.active_speakers()), loudest_last);

  // Ana falls silent: her level is kept, she is no longer listed, and the empty list is
  // still announced.
  push(beto,
       {{"speakers_changed", {{"speakers", json::array({{{"sid", ana_sid}, {"level", 0.25}, {"active", false}}})}}}});
  auto silent = take_until<event::ActiveSpeakersChanged>(beto.events);
  ASSERT_FALSE(silent.empty());
  EXPECT_TRUE(std::get<event::ActiveSpeakersChanged>(silent.back()).speakers.empty());
  EXPECT_TRUE(beto.room.active_speakers().empty());
  const auto ana_details = beto.room.remote_participant(ana.identity)->details();
  EXPECT_FALSE(ana_details.speaking);
  EXPECT_FLOAT_EQ(ana_details.audio_level, 0.25f);

  // One quality event per known participant, in the server's order; a code without a
  // name reads as Poor.
  push(beto, {{"connection_quality",
               {{"updates", json::array({{{"participant_sid", ana_sid}, {"quality", "EXCELLENT"}},
                                         {{"participant_sid", beto_sid}, {"quality", "LOST"}},
                                         {{"participant_sid", "PA_nadie"}, {"quality", "GOOD"}},
                                         {{"participant_sid", carla_sid}, {"quality", 7}}})}}}});
  std::vector<std::pair<std::string, ConnectionQuality>> qualities;
  for (int i = 0; i < 3; ++i) {
    auto got = wait_for<event::ConnectionQualityChanged>(beto.events);
    ASSERT_TRUE(got);
    qualities.emplace_back(got->participant.handle().identity(), got->quality);
  }
  EXPECT_EQ(qualities,
            (std::vector<std::pair<std::string, ConnectionQuality>>{{ana.identity, ConnectionQuality::Excellent},
                                                                    {beto.identity, ConnectionQuality::Lost},
                                                                    {carla.identity, ConnectionQuality::Poor}}));
  EXPECT_EQ(beto.room.remote_participant(carla.identity)->details().connection_quality, ConnectionQuality::Poor);
  EXPECT_EQ(beto.room.local_participant().details().connection_quality, ConnectionQuality::Lost);

  for (auto* joined : {&ana, &beto, &carla}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomUpdatesE2e, AChatMessageReachesTheOtherRoomFromItsSender) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(ana.events));

  rarizur::DataPacket packet;
  packet.set_kind(rarizur::DataPacket::RELIABLE);
  packet.add_destination_identities(beto.identity);
  auto* chat = packet.mutable_chat_message();
  chat->set_id("MSG_1");
  chat->set_timestamp(1'700'000'000'000);
  chat->set_message("¿me oyes, Beto?");
  chat->set_edit_timestamp(1'700'000'000'500);
  auto sent = block(ana.room->engine->publish_data(packet, DataPacketKind::Reliable, false));
  ASSERT_TRUE(sent) << sent.error().to_string();

  auto got = wait_for<event::ChatMessageReceived>(beto.events);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->participant);
  EXPECT_EQ(got->participant->identity(), ana.identity);
  EXPECT_EQ(got->message, (ChatMessage{"MSG_1", "¿me oyes, Beto?", 1'700'000'000'000, 1'700'000'000'500, std::nullopt,
                                       std::nullopt}));

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomUpdatesE2e, AServerMuteSilencesTheNativeTrackAndDynacastSwitchesTheSentLayers) {
  ASSERT_TRUE(server.ok());
  RoomOptions dynacast;
  dynacast.dynacast = true;
  auto ana = join(dynacast);
  auto beto = join();
  NativeAudioSource source({}, 48000, 1, 0);
  ::vokari::testkit::TonePusher tone(source, 440);
  const LocalAudioTrack voice = create_local_audio_track("voz", source);
  const auto audio = publish(ana, voice);
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(beto.events));

  // The server mutes Ana's track: her native track stops, she and Beto see it muted.
  for (bool muted : {true, false}) {
    SCOPED_TRACE(muted);
    push(ana, {{"mute", {{"sid", audio.sid()}, {"muted", muted}}}});
    auto sid_of = [](const auto& e) { return e.publication.handle().sid(); };
    if (muted) {
      auto local = wait_for<event::TrackMuted>(ana.events);
      ASSERT_TRUE(local);
      EXPECT_EQ(sid_of(*local), audio.sid());
      EXPECT_TRUE(local->participant.local());
      auto remote = wait_for<event::TrackMuted>(beto.events);
      ASSERT_TRUE(remote);
      EXPECT_EQ(sid_of(*remote), audio.sid());
    } else {
      auto local = wait_for<event::TrackUnmuted>(ana.events);
      ASSERT_TRUE(local);
      EXPECT_EQ(sid_of(*local), audio.sid());
      auto remote = wait_for<event::TrackUnmuted>(beto.events);
      ASSERT_TRUE(remote);
      EXPECT_EQ(sid_of(*remote), audio.sid());
    }
    EXPECT_EQ(voice.muted(), muted);
    EXPECT_EQ(voice.native_enabled(), !muted);
  }

  // Ana sends simulcast video; the server asks for layers and the sender's encodings follow.
  const LocalVideoTrack camera = create_local_video_track("cámara", NativeVideoSource({1280, 720}, true));
  TrackPublishOptions video_options;
  video_options.source = TrackSource::Camera;
  const auto video = publish(ana, camera, video_options);
  auto active_layers = [&] {
    std::map<std::string, bool> out;
    if (auto transceiver = camera.transceiver())
      for (const auto& e : transceiver->sender().parameters().encodings) out[e.rid] = e.active;
    return out;
  };
  ASSERT_EQ(active_layers(), (std::map<std::string, bool>{{"f", true}, {"h", true}, {"q", true}}));
  struct Case {
    const char* what;
    json update;
    std::map<std::string, bool> expected;
  };
  const Case cases[] = {
      {"the plain list",
       {{"subscribed_qualities", json::array({{{"quality", "LOW"}, {"enabled", true}},
                                              {{"quality", "MEDIUM"}, {"enabled", false}},
                                              {{"quality", "HIGH"}, {"enabled", false}}})}},
       {{"f", false}, {"h", false}, {"q", true}}},
      // The publication's codec is picked from the list, not the first entry.
      {"the codec list",
       {{"subscribed_codecs",
         json::array({{{"codec", "h264"}, {"qualities", json::array({{{"quality", "LOW"}, {"enabled", false}}})}},
                      {{"codec", "VP8"},
                       {"qualities", json::array({{{"quality", "MEDIUM"}, {"enabled", true}},
                                                  {{"quality", "HIGH"}, {"enabled", true}}})}}})}},
       {{"f", true}, {"h", true}, {"q", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json update = c.update;
    update["track_sid"] = video.sid();
    // Nothing is announced: the track's log says when the sender has been set, and only
    // then are its parameters read (a read between the room's own read and write would
    // make the write fail).
    testkit::LogCapture log("room.track");
    push(ana, {{"subscribed_quality_update", update}});
    auto set = [&] {
      return std::ranges::any_of(log.lines(),
                                 [](const std::string& l) { return l.starts_with("dynacast: layers changed"); });
    };
    for (auto end = std::chrono::steady_clock::now() + 10s; !set() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(set());
    EXPECT_EQ(active_layers(), c.expected);
  }

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

}  // namespace
}  // namespace vokari::room
