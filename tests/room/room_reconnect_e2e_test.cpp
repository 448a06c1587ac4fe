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
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ::vokari::testkit::random_hex;
using ::vokari::testkit::TonePusher;

constexpr double kToneHz = 440;

// What a listener saw of the connection's life, one short name per event; the events
// that say nothing about it are left out.
std::optional<std::string> trace_name(const RoomEvent& event) {
  auto state_name = [](ConnectionState s) {
    switch (s) {
      case ConnectionState::Disconnected: return "Disconnected";
      case ConnectionState::Connected: return "Connected";
      case ConnectionState::Reconnecting: return "Reconnecting";
    }
    return "?";
  };
  return std::visit(
      [&](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::ConnectionStateChanged>) return std::string("state ") + state_name(e.state);
        else if constexpr (std::is_same_v<E, event::Reconnecting>) return "Reconnecting";
        else if constexpr (std::is_same_v<E, event::Reconnected>) return "Reconnected";
        else if constexpr (std::is_same_v<E, event::Disconnected>)
          return "Disconnected " + rarizur::DisconnectReason_Name(e.reason);
        else if constexpr (std::is_same_v<E, event::ParticipantConnected>) return "ParticipantConnected";
        else if constexpr (std::is_same_v<E, event::ParticipantDisconnected>) return "ParticipantDisconnected";
        else if constexpr (std::is_same_v<E, event::TrackPublished>) return "TrackPublished";
        else if constexpr (std::is_same_v<E, event::TrackUnpublished>) return "TrackUnpublished";
        else if constexpr (std::is_same_v<E, event::TrackUnsubscribed>) return "TrackUnsubscribed";
        else if constexpr (std::is_same_v<E, event::LocalTrackPublished>) return "LocalTrackPublished";
        else if constexpr (std::is_same_v<E, event::LocalTrackUnpublished>) return "LocalTrackUnpublished";
        else if constexpr (std::is_same_v<E, event::LocalTrackRepublished>) return "LocalTrackRepublished";
        else return std::nullopt;
      },
      event);
}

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
    auto made = block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return Joined{made->first, std::move(made->second), identity};
  }

  // The next event that `pred` accepts within `limit`, or none when the queue ends first;
  // the others are skipped.
  template <class Pred>
  std::optional<RoomEvent> next_where(RoomEventReceiver& events, Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto next = events.try_take();
      if (!next) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!*next) return std::nullopt;
      if (pred(**next)) return std::move(**next);
    }
    return std::nullopt;
  }
  // The trace names of the events up to and including the first named `last`, or up to
  // the end of the queue when `last` is empty; `ended` tells whether the queue ended.
  std::vector<std::string> trace_until(RoomEventReceiver& events, std::string_view last, bool* ended = nullptr,
                                       std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> out;
    if (ended) *ended = false;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto next = events.try_take();
      if (!next) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!*next) {
        if (ended) *ended = true;
        break;
      }
      auto name = trace_name(**next);
      if (!name) continue;
      out.push_back(*name);
      if (*name == last) break;
    }
    return out;
  }

  // `who` publishes a tone from `source`; the publication.
  LocalTrackPublication publish_tone(Joined& who, NativeAudioSource& source) {
    auto track = create_local_audio_track("tono", source);
    auto published =
        block(publish_track(who.room.local_participant(), track, TrackPublishOptions{}, std::nullopt, *who.room->clock));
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

TEST_F(RoomReconnectE2e, AServerAskingForAReconnectGetsTheRoomRebuiltOnANewSession) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  NativeAudioSource beto_source({}, 48000, 1, 0);
  TonePusher beto_tone(beto_source, kToneHz);
  const auto before = publish_tone(ana, tone_source_);
  publish_tone(beto, beto_source);
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(ana.events));
  ASSERT_TRUE(wait_for<event::TrackSubscribed>(beto.events));

  server.post("/leave", {{"identity", ana.identity}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  // Beto and his track go before the state changes; he comes back with the new session's
  // join, and Ana's own track is republished before the room is connected again.
  EXPECT_EQ(trace_until(ana.events, "Reconnected"),
            (std::vector<std::string>{"TrackUnsubscribed", "TrackUnpublished", "ParticipantDisconnected",
                                      "state Reconnecting", "Reconnecting", "ParticipantConnected", "TrackPublished",
                                      "LocalTrackUnpublished", "LocalTrackPublished", "LocalTrackRepublished",
                                      "state Connected", "Reconnected"}));
  EXPECT_EQ(ana.room.state(), ConnectionState::Connected);
  EXPECT_TRUE(ana.room.remote_participant(beto.identity));

  // Beto hears Ana's track again under its new sid.
  auto again = next_where(beto.events, [&](const RoomEvent& e) {
    auto* s = std::get_if<event::TrackSubscribed>(&e);
    return s && s->participant.identity() == ana.identity && s->publication.sid() != before.sid();
  });
  ASSERT_TRUE(again);
  expect_tone(std::get<event::TrackSubscribed>(*again), kToneHz);

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomReconnectE2e, AServerAskingToGoEndsTheRoomWithItsReason) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  ASSERT_TRUE(send_tone(ana, beto));
  ASSERT_EQ(trace_until(ana.events, "LocalTrackPublished").back(), "LocalTrackPublished");

  server.post("/leave", {{"identity", ana.identity}, {"reason", 4}, {"action", 0}});
  // The state and the reason first, then the close takes the local track off; the queue ends.
  bool ended = false;
  EXPECT_EQ(trace_until(ana.events, "", &ended),
            (std::vector<std::string>{"state Disconnected", "Disconnected PARTICIPANT_REMOVED", "LocalTrackUnpublished"}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ana.room.state(), ConnectionState::Disconnected);
  auto again = block(room_close(ana.room));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already closed");
  EXPECT_TRUE(block(room_close(beto.room)));
}

}  // namespace
}  // namespace vokari::room
