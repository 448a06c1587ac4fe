// Rooms on the real engine against the Go test media server, through the connection's
// troubles: a cut signalling socket is resumed, a server leave asking for a reconnect
// restarts the session, and a server leave asking to go ends the room.
#include <gtest/gtest.h>

#include <thread>

#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/publish.h"
#include "room/room.h"
#include "tests/room/engine_room_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::vokari::testkit::random_hex;
using ::vokari::testkit::TonePusher;

constexpr double kToneHz = 440;

class RoomReconnectE2e : public EngineRoomTest {
 protected:
  struct Joined {
    Room room;
    RoomEventReceiver events;
    std::string identity;
  };

  Joined join() {
    const std::string identity = random_hex(64);
    rtc_engine::SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    RoomDeps deps;
    deps.connector = std::make_shared<EngineSessionConnector>(nullptr, std::move(env));
    deps.services = default_room_services({});
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return Joined{made->first, std::move(made->second), identity};
  }

  // The next event that `pred` accepts within `limit`, or none when the queue ends first;
  // the others are skipped.
  template <class Pred>
  std::optional<RoomEvent> next_where(RoomEventReceiver& events, Pred pred, std::chrono::milliseconds limit = 20s) {
    for (const auto end = after(limit);;) {
      auto next = next_before(events, end);
      if (!next || !*next) return std::nullopt;
      if (pred(**next)) return std::move(**next);
    }
  }
  // `who` publishes a tone from `source`; the publication.
  LocalTrackPublication publish_tone(Joined& who, NativeAudioSource& source) {
    auto track = create_local_audio_track("tono", source);
    auto published = block(
        publish_track(who.room.local_participant(), track, TrackPublishOptions{}, std::nullopt, *who.room->clock));
    if (!published) throw std::runtime_error("publish failed: " + to_string(published.error()));
    return *published;
  }

  // `from` publishes the fixture's tone; `to`'s subscription to it.
  std::optional<event::TrackSubscribed> send_tone(Joined& from, Joined& to) {
    publish_tone(from, tone_source_);
    return wait_for<event::TrackSubscribed>(to.events);
  }

  NativeAudioSource tone_source_{{}, 48000, 1, 0};
  TonePusher tone_{tone_source_, kToneHz};
  std::string room_name = "sala-" + random_hex(8);
};

TEST_F(RoomReconnectE2e, ACutSignallingSocketIsResumedAndTheToneGoesOn) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  auto subscribed = send_tone(ana, beto);
  ASSERT_TRUE(subscribed);

  server.post("/drop", {{"identity", beto.identity}});
  // The participant list stays as it was: nobody leaves and nobody comes.
  EXPECT_EQ(trace_until(beto.events, "Reconnected"),
            (std::vector<std::string>{"state Reconnecting", "Reconnecting", "state Connected", "Reconnected"}));
  EXPECT_EQ(beto.room.state(), ConnectionState::Connected);
  EXPECT_TRUE(beto.room.remote_participant(ana.identity));
  expect_tone(*subscribed, kToneHz);

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomReconnectE2e, AParticipantMissingFromTheListAfterAResumeIsRemoved) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  auto carla = join();
  ASSERT_TRUE(beto.room.remote_participant(ana.identity));
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(beto.events));

  // The server forgets Carla in what it tells Beto after his resume; she stays in the room.
  testkit::LogCapture log("room");
  ASSERT_EQ(server.post("/omit_from_resume", {{"identity", carla.identity}}).value("status", 200), 200);
  server.post("/drop", {{"identity", beto.identity}});
  EXPECT_EQ(trace_until(beto.events, "Reconnected"),
            (std::vector<std::string>{"state Reconnecting", "Reconnecting", "ParticipantDisconnected",
                                      "state Connected", "Reconnected"}));
  EXPECT_FALSE(beto.room.remote_participant(carla.identity));
  EXPECT_TRUE(beto.room.remote_participant(ana.identity));
  EXPECT_EQ(std::ranges::count(log.lines(), "synthesizing disconnect for absent participant: " + carla.identity), 1);
  EXPECT_TRUE(ana.room.remote_participant(carla.identity));

  for (auto* joined : {&ana, &beto, &carla}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomReconnectE2e, AServerAskingForAReconnectGetsTheRoomRebuiltOnANewSession) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  auto carla = join();
  NativeAudioSource beto_source({}, 48000, 1, 0);
  TonePusher beto_tone(beto_source, kToneHz);
  const auto before = publish_tone(ana, tone_source_);
  publish_tone(beto, beto_source);
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(ana.events));
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(beto.events));
  ASSERT_TRUE(ana.room.remote_participant(carla.identity));

  server.post("/leave", {{"identity", ana.identity}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  // Everyone goes (Beto's track before him) before the state changes; they come back with
  // the new session's join, and Ana's own track is republished before the room is
  // connected again.
  auto events = take_until<event::Reconnected>(
      ana.events, [](const auto&) { return true; }, 30s);
  std::vector<std::string> trace;
  for (const auto& e : events) {
    auto name = trace_name(e);
    if (!name) continue;
    auto named = [&](const RemoteParticipant& p) { return p.identity() == beto.identity ? " beto" : " carla"; };
    if (auto* gone = std::get_if<event::ParticipantDisconnected>(&e)) *name += named(gone->participant);
    if (auto* came = std::get_if<event::ParticipantConnected>(&e)) *name += named(came->participant);
    trace.push_back(*name);
  }
  // Removed in the order of their identities; back in the order the server lists them.
  std::vector<std::string> expected;
  const std::vector<std::string> beto_goes{"TrackUnsubscribed", "TrackUnpublished", "ParticipantDisconnected beto"};
  if (beto.identity < carla.identity) {
    expected = beto_goes;
    expected.push_back("ParticipantDisconnected carla");
  } else {
    expected = {"ParticipantDisconnected carla"};
    expected.insert(expected.end(), beto_goes.begin(), beto_goes.end());
  }
  expected.insert(expected.end(), {"state Reconnecting", "Reconnecting"});
  const std::vector<std::string> beto_comes{"ParticipantConnected beto", "TrackPublished"};
  const std::vector<std::string> local{"LocalTrackUnpublished", "LocalTrackPublished", "LocalTrackRepublished",
                                       "state Connected", "Reconnected"};
  auto beto_first = expected, carla_first = expected;
  beto_first.insert(beto_first.end(), beto_comes.begin(), beto_comes.end());
  beto_first.push_back("ParticipantConnected carla");
  carla_first.push_back("ParticipantConnected carla");
  carla_first.insert(carla_first.end(), beto_comes.begin(), beto_comes.end());
  for (auto* order : {&beto_first, &carla_first}) order->insert(order->end(), local.begin(), local.end());
  EXPECT_TRUE(trace == beto_first || trace == carla_first) << ::testing::PrintToString(trace);
  EXPECT_EQ(ana.room.state(), ConnectionState::Connected);
  EXPECT_TRUE(ana.room.remote_participant(beto.identity));
  EXPECT_TRUE(ana.room.remote_participant(carla.identity));

  // Beto hears Ana's track again under its new sid.
  auto again = next_where(beto.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<event::TrackSubscribed>(&e);
    return s && s->participant.identity() == ana.identity && s->publication.sid() != before.sid();
  });
  ASSERT_TRUE(again);
  expect_tone(std::get<event::TrackSubscribed>(*again), kToneHz);

  for (auto* joined : {&ana, &beto, &carla}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomReconnectE2e, AnEngineThatGivesUpEndsTheRoomWithItsReasonAndTheQueue) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  publish_tone(ana, tone_source_);
  ASSERT_EQ(trace_until(ana.events, "LocalTrackPublished").back(), "LocalTrackPublished");

  // The socket goes and the server refuses the token when Ana comes back: the engine gives
  // up at once, and the room reports it, closes and takes her track off without a warning.
  testkit::LogCapture log("room", {}, 512, "%l %v");
  ASSERT_EQ(server.post("/refuse_next_join", {{"status", 401}}).value("status", 200), 200);
  server.post("/drop", {{"identity", ana.identity}});
  bool ended = false;
  EXPECT_EQ(trace_until(ana.events, "", &ended),
            (std::vector<std::string>{"state Reconnecting", "Reconnecting", "state Disconnected",
                                      "Disconnected JOIN_FAILURE", "LocalTrackUnpublished"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ana.room.state(), ConnectionState::Disconnected);
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("warning")) << line;
  EXPECT_FALSE(block(room_close(ana.room)));
}

TEST_F(RoomReconnectE2e, AServerAskingToGoEndsTheRoomWithItsReason) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  ASSERT_TRUE(send_tone(ana, beto));
  ASSERT_EQ(trace_until(ana.events, "LocalTrackPublished").back(), "LocalTrackPublished");

  testkit::LogCapture log("room", {}, 512, "%l %v");
  server.post("/leave", {{"identity", ana.identity}, {"reason", 4}, {"action", 0}});
  // The state and the reason first, then the close takes the local track off; the queue ends.
  bool ended = false;
  EXPECT_EQ(
      trace_until(ana.events, "", &ended),
      (std::vector<std::string>{"state Disconnected", "Disconnected PARTICIPANT_REMOVED", "LocalTrackUnpublished"}));
  EXPECT_TRUE(ended);
  // The engine closed before the room did: its connection has no sender left to take the
  // track off, and the close goes on without a warning.
  for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("warning")) << line;
  EXPECT_EQ(ana.room.state(), ConnectionState::Disconnected);
  auto again = block(room_close(ana.room));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already closed");
  EXPECT_TRUE(block(room_close(beto.room)));
}

}  // namespace
}  // namespace vokari::room
