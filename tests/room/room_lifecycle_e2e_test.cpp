// Rooms on the real engine against the Go test media server: participants coming, turning
// active, rejoining under a new sid, a forwarded track whose publication never comes, and
// the order of a room's close.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "room/publish.h"
#include "room/rpc.h"
#include "tests/room/engine_room_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using ::vokari::testkit::random_hex;
using ::vokari::testkit::TonePusher;

constexpr double kToneHz = 440;

class RoomLifecycleE2e : public EngineRoomTest {
 protected:
  JoinedRoom join(const std::string& identity = random_hex(64), std::shared_ptr<rt::Clock> clock = nullptr,
                  DefaultServiceParts parts = {}) {
    return join_room(room_name, identity, {}, std::move(parts), std::move(clock));
  }

  LocalTrackPublication publish(JoinedRoom& who, const std::string& name) {
    auto track = create_local_audio_track(name, tone_source_);
    auto published = block(
        publish_track(who.room.local_participant(), track, TrackPublishOptions{}, std::nullopt, *who.room->clock));
    if (!published) throw std::runtime_error("publish failed: " + to_string(published.error()));
    return *published;
  }

  std::vector<std::string> detailed_trace(RoomEventReceiver& events, std::string_view last) {
    return trace_until(events, last, nullptr, 30s, true);
  }

  NativeAudioSource tone_source_{{}, 48000, 1, 0};
  TonePusher tone_{tone_source_, kToneHz};
  std::string room_name = "sala-" + random_hex(8);
};

TEST_F(RoomLifecycleE2e, ARejoinUnderANewSidReplacesTheOldParticipantFirst) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();

  // Beto comes, turns active once his connection is up, publishes, and Ana hears him.
  EXPECT_EQ(detailed_trace(ana.events, "ParticipantActive"),
            (std::vector<std::string>{"state Connected", "ParticipantConnected", "ParticipantActive"}));
  const std::string first_sid = beto.room.local_participant().sid();
  const auto published = publish(beto, "voz");
  auto heard = take_until<event::TrackSubscribed>(ana.events);
  ASSERT_FALSE(heard.empty());
  std::vector<std::string> names;
  for (const auto& e : heard)
    if (auto name = trace_name(e, true)) names.push_back(*name);
  EXPECT_EQ(names, (std::vector<std::string>{"TrackPublished", "TrackSubscribed"}));
  const auto& subscribed = std::get<event::TrackSubscribed>(heard.back());
  EXPECT_EQ(subscribed.publication.sid(), published.sid());
  expect_tone(subscribed, kToneHz);

  // Beto joins again while his first room still stands, and the server names the new sid
  // before the old one leaves: Ana drops the old Beto, his track first, then takes the new.
  ASSERT_EQ(server.post("/announce_rejoin_first", {{"enabled", true}}).value("status", 200), 200);
  auto again = join(beto.identity);
  const std::string second_sid = again.room.local_participant().sid();
  ASSERT_NE(second_sid, first_sid);
  auto replaced = take_until<event::ParticipantConnected>(ana.events);
  names.clear();
  std::vector<std::string> sids;
  for (const auto& e : replaced) {
    if (auto name = trace_name(e, true)) names.push_back(*name);
    if (auto* gone = std::get_if<event::ParticipantDisconnected>(&e)) sids.push_back(gone->participant.sid());
    if (auto* came = std::get_if<event::ParticipantConnected>(&e)) sids.push_back(came->participant.sid());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"TrackUnsubscribed", "TrackUnpublished", "ParticipantDisconnected",
                                             "ParticipantConnected"}));
  EXPECT_EQ(sids, (std::vector<std::string>{first_sid, second_sid}));

  // The first room is told it was replaced; the old sid's late departure changes nothing.
  auto gone = wait_for<event::Disconnected>(beto.events);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, rarizur::DUPLICATE_IDENTITY);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       server.get("/state").value("peer_connections", 0) > 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  // Everything the server sent Ana before this has been handled once it comes back.
  push(room_name, ana, {{"refresh_token", "barrera"}});
  auto settled = take_until<event::TokenRefreshed>(ana.events);
  ASSERT_FALSE(settled.empty());
  for (const auto& e : settled) EXPECT_FALSE(std::holds_alternative<event::ParticipantDisconnected>(e));
  auto now = ana.room.remote_participant(beto.identity);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->sid(), second_sid);

  for (auto* joined : {&ana, &again}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomLifecycleE2e, AForwardedTrackWhosePublicationNeverComesFailsAfterFiveSeconds) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto clock = std::make_shared<rt::ManualClock>();
  auto beto = join(random_hex(64), clock);
  ASSERT_TRUE(beto.room.remote_participant(ana.identity));

  // The server forwards Ana's track to Beto but never tells him she publishes it.
  ASSERT_EQ(server.post("/hide_tracks", {{"identity", ana.identity}}).value("status", 200), 200);
  testkit::LogCapture log("room");
  const auto published = publish(ana, "voz");

  // The subscription polls for the publication on the room's clock: its first poll is the
  // only timer due within five seconds (the handler watchdog waits ten).
  auto polling = [&] {
    auto next = clock->next_deadline();
    return next && *next <= clock->now() + 5s;
  };
  for (auto end = std::chrono::steady_clock::now() + 20s; !polling() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(polling());

  // Just short of five seconds it still waits, polling again.
  clock->advance(4900ms);
  for (auto end = std::chrono::steady_clock::now() + 20s; !polling() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(polling());
  clock->advance(100ms);
  auto failed = wait_for<event::TrackSubscriptionFailed>(beto.events);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->participant.identity(), ana.identity);
  EXPECT_EQ(failed->track_sid, published.sid());
  EXPECT_EQ(failed->error, "track not found: " + published.sid());
  EXPECT_EQ(std::ranges::count(log.lines(), "could not find published track with sid: " + published.sid()), 1);
  EXPECT_FALSE(polling());

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

// The server ends the session with a leave, whatever reason it gives (the client's own
// among them): the room reports it, closes in full (its queue ends and a later close finds
// it closed), and nothing keeps it alive once its owner lets go.
TEST_F(RoomLifecycleE2e, AServerLeaveOfAnyReasonClosesTheRoomInFull) {
  ASSERT_TRUE(server.ok());
  for (int reason = 0; reason <= 16; ++reason) {
    SCOPED_TRACE(reason);
    std::weak_ptr<detail::RoomShared> weak;
    {
      auto ana = join();
      weak = ana.room.shared();
      server.post("/leave", {{"identity", ana.identity}, {"reason", reason}, {"action", 0}});
      bool ended = false;
      const auto trace = trace_until(ana.events, "", &ended, 20s);
      EXPECT_TRUE(ended);
      ASSERT_FALSE(trace.empty());
      EXPECT_TRUE(trace.back().starts_with("Disconnected")) << trace.back();
      EXPECT_FALSE(block(room_close(ana.room)));
    }
    for (auto end = std::chrono::steady_clock::now() + 20s; !weak.expired() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(RoomLifecycleE2e, AClosedRoomUnpublishesThenReportsThenFailsItsCallsAndEndsItsQueue) {
  ASSERT_TRUE(server.ok());
  auto rpc = std::make_shared<RpcState>();
  DefaultServiceParts parts;
  parts.rpc = rpc;
  auto ana = join(random_hex(64), nullptr, parts);
  auto beto = join();  // answers no calls
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(ana.events));
  publish(ana, "voz");
  publish(ana, "sistema");

  // A call to Beto waits for an acknowledgement that never comes (on a clock that never
  // runs out) until Ana's room closes.
  rt::ManualClock never;
  RpcContext context{rpc, ana.room->engine, {}, ana.room->clock};
  auto call = boost::asio::co_spawn(pool_, perform_rpc(context, never, {beto.identity, "saludar", ""}),
                                    boost::asio::use_future);
  // The request is out once the server has relayed it.
  auto relayed = [&] { return server.get("/state")["data"]["by_kind"].value("rpc_request", 0); };
  for (auto end = std::chrono::steady_clock::now() + 20s; relayed() == 0 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(relayed(), 1);
  ASSERT_EQ(rpc->pending_acks(), 1u);

  ASSERT_TRUE(block(room_close(ana.room)));
  bool ended = false;
  EXPECT_EQ(trace_until(ana.events, "", &ended),
            (std::vector<std::string>{"LocalTrackPublished", "LocalTrackPublished", "LocalTrackUnpublished",
                                      "LocalTrackUnpublished", "state Disconnected", "Disconnected CLIENT_INITIATED"}));
  EXPECT_TRUE(ended);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, rpc_code::kRecipientDisconnected);
  EXPECT_EQ(rpc->pending_acks() + rpc->pending_responses(), 0u);

  // Beto sees Ana's tracks go before her; the server heard one leave.
  EXPECT_TRUE(wait_for<event::ParticipantDisconnected>(beto.events));
  EXPECT_FALSE(block(room_close(ana.room)));
  EXPECT_TRUE(block(room_close(beto.room)));
  int leaves = 0;
  for (const auto& r : server.records(ana.identity)) leaves += r.value("kind", "") == "leave";
  EXPECT_EQ(leaves, 1);
}

}  // namespace
}  // namespace vokari::room
