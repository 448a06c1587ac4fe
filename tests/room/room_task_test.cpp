// The room's life on a fake engine: connect and its retries, the room task, participant
// updates, connection state changes and the close.

#include <gtest/gtest.h>

#include "tests/support/eventually.h"
#include "../support/log_capture.h"
#include "room_kit.h"

namespace vokari::room {
namespace {

using namespace testkit;
using Names = std::vector<std::string>;

// Shared base of most tests here. A test sets hooks in `services` or outcomes in `script`,
// connects, feeds engine events with `send` and reads what the room announces with `next` or
// `names`. The order of the names is part of what is checked, and "<end>" stands for the closed
// event queue. Hooks go in before connect(), so the room has them from its first step.
class RoomTest : public RoomFixture {
 protected:
  // Counts the sendings of the local participant's subscription permissions.
  void count_permissions() {
    // Replaces the sending with a coroutine that just counts. It captures the fixture, so it must
    // not run after the fixture is gone.
    services.send_track_permissions = [this](LocalParticipant) -> asio::awaitable<void> {
      ++permissions;
      co_return;
    };
  }
  // Atomic because the room's coroutines increment it while the test body reads it.
  std::atomic<int> permissions{0};
};

// --- connect -----------------------------------------------------------------------------------

TEST_F(RoomTest, ConnectAnnouncesThePresentParticipantsThenTheState) {
  *join.add_other_participants() = participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE,
                                                    {track_info("TR_a1"), track_info("TR_a2", rarizur::VIDEO)});
  *join.add_other_participants() = participant_info("PA_b", "beto");
  // try_connect() leaves the first two events in the queue for this test to read. After connect()
  // they are already taken, which is why the other tests' expected names start later.
  auto r = try_connect();
  ASSERT_TRUE(r) << to_string(r.error());
  room.emplace(r->first);
  events.emplace(std::move(r->second));
  auto first = next();
  ASSERT_TRUE(first);
  auto* connected = std::get_if<event::Connected>(&*first);
  ASSERT_TRUE(connected) << event_name(*first);
  // Beto has no tracks but must still be listed, with an empty vector, or the listener would never
  // learn that he is present.
  ASSERT_EQ(connected->participants_with_tracks.size(), 2u);
  EXPECT_EQ(connected->participants_with_tracks[0].first.identity(), "ana");
  EXPECT_EQ(connected->participants_with_tracks[0].second.size(), 2u);
  EXPECT_TRUE(connected->participants_with_tracks[1].second.empty());
  auto second = next();
  ASSERT_TRUE(second);
  auto* state = std::get_if<event::ConnectionStateChanged>(&*second);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, ConnectionState::Connected);
  EXPECT_EQ(room->state(), ConnectionState::Connected);
  EXPECT_EQ(room->record().sid, "RM_1");
  // The sid can be read from the record at once or awaited through sid(); both must give the
  // joined room's value.
  EXPECT_EQ(run(room->sid()), "RM_1");
  EXPECT_EQ(script.connects, 1);
  expect_nothing_more();  // no ParticipantConnected for those already present
}

TEST_F(RoomTest, EventsQueuedDuringTheConnectComeAfterItsEvents) {
  // The engine produces an event before the room exists: it waits in the queue.
  auto [tx, rx] = rt::make_queue<EngineEvent>();
  (void)rx;
  auto r = try_connect();
  ASSERT_TRUE(r);
  room.emplace(r->first);
  events.emplace(std::move(r->second));
  // The room task may already be reading; what it reads must come after both events.
  send(ev::ParticipantUpdate{{participant_info("PA_c", "carla")}});
  // The first two names come from the connect and the last two from the update. The default state
  // of participant_info counts as active, hence ParticipantActive without asking for it.
  EXPECT_EQ(names(4), (Names{"Connected", "ConnectionStateChanged", "ParticipantConnected", "ParticipantActive"}));
}

TEST_F(RoomTest, FailedAttemptsAreRetriedWithCountedWarningsAndEachIsClosed) {
  ::vokari::testkit::LogCapture log("rtc.engine");
  // Four failures are needed for three retries: the first attempt is not a retry. With only three
  // scripted, the fourth attempt would succeed.
  for (int i = 0; i < 4; ++i)
    script.outcomes.push_back({std::nullopt, rtc_engine::EngineError::connection("wait_pc_connection timed out")});
  RoomOptions options;
  options.connect_retries = 3;
  auto r = try_connect(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "engine: connection error: wait_pc_connection timed out");
  EXPECT_EQ(script.connects, 4);
  // The error sits in the outcome's second slot, which fails an attempt after there is something
  // to close. An error in the first slot, as in the next test, leaves nothing to close.
  EXPECT_EQ(script.attempt_closes, 4);  // every failed attempt leaves the room
  const std::string text = "failed to connect: Connection(\"wait_pc_connection timed out\"), retrying... ";
  // The warning is written only when another attempt follows, so four failures give three lines
  // and the last one is reported through the returned error alone.
  EXPECT_EQ(log.lines(), (Names{text + "(1/3)", text + "(2/3)", text + "(3/3)"}));
}

TEST_F(RoomTest, ARetryThatSucceedsGivesTheRoom) {
  // Once the scripted outcomes run out an attempt succeeds, so this one entry means one failure
  // and then a room.
  script.outcomes.push_back({rtc_engine::EngineError::connection("down"), std::nullopt});
  connect();
  EXPECT_EQ(script.connects, 2);
  EXPECT_EQ(script.attempt_closes, 0);
}

TEST_F(RoomTest, ARefusedTokenStopsAtOnce) {
  for (int status : {401, 403}) {
    ::vokari::testkit::LogCapture log("rtc.engine");
    // Clears the counters and leftover outcomes of the previous status, so that `connects` is 1
    // for each status and not a running total.
    script = {};
    rtc_engine::SignalError refused{rtc_engine::SignalError::Kind::Refused, status, std::nullopt, ""};
    // Only one failure is scripted, so a wrong retry would succeed and show up as a room in `r`.
    script.outcomes.push_back({rtc_engine::EngineError(refused), std::nullopt});
    auto r = try_connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(script.connects, 1);
    const std::string text = rtc_engine::EngineError(refused).to_string();
    EXPECT_EQ(to_string(r.error()), "engine: " + text);
    EXPECT_EQ(log.lines(), Names{"authentication rejected during connect (" + text + "); not retrying"});
  }
}

// --- the room task -----------------------------------------------------------------------------

TEST_F(RoomTest, EventsAreHandledOneAtATimeUnderAWatchdog) {
  ::vokari::testkit::LogCapture log("room");
  connect();
  // Makes the RoomMoved handler wait on url_gate, which keeps it unfinished for as long as the
  // test needs. It is set after connect(), so the connect itself is not held.
  engine->hold_url = true;
  rarizur::RoomMovedResponse moved;
  moved.set_token("nuevo");
  send(ev::RoomMoved{moved});
  send(ev::DataChannelBufferedAmountLowThresholdChanged{rtc_engine::DataPacketKind::Reliable, 77});
  // The watchdog must be armed before the clock moves. If the clock advanced first, the timer
  // would start from the later time and never fire.
  wait_for_timer();
  clock->advance(std::chrono::seconds(11));
  const std::string warning =
      "engine_event is taking too much time: " + rtc_engine::debug_string(EngineEvent(ev::RoomMoved{moved}));
  // The clock is the test's own, but the log line is written by the room's task, so it is polled
  // for in real time.
  EXPECT_TRUE(::vokari::testkit::eventually([&] { return log.count(warning) > 0; }, std::chrono::seconds(60)))
      << "no watchdog line within a minute";
  EXPECT_EQ(log.count(warning), 1);
  // The second event waits for the first handler: its watchdog is not armed. (Handled
  // beside the first, its event would also come before "RoomMoved" below.)
  EXPECT_EQ(clock->pending_timers(), 0u);
  // The held handler has announced nothing yet: TokenRefreshed too comes after the gate.
  EXPECT_EQ(events->size(), 0u);
  engine->url_gate.notify_one();
  // Releasing the first handler lets both events finish, in the order they were sent: two names
  // from RoomMoved, then the threshold change.
  EXPECT_EQ(names(3), (Names{"TokenRefreshed", "RoomMoved", "DataChannelLowThresholdChanged"}));
  EXPECT_EQ(room->record().reliable_threshold, 77u);
  // The event named the Reliable channel, so the lossy threshold keeps the value it had.
  EXPECT_EQ(room->record().lossy_threshold, 2'097'152u);
}

TEST_F(RoomTest, AFaultedHandlerDisconnectsAndClosesTheRoom) {
  // The exception leaves the handler itself. The room task must turn it into a full close, not die
  // silently and leave the listener waiting.
  services.rpc_response = [](ev::RpcResponse) { throw std::runtime_error("roto"); };
  connect();
  send(ev::RpcResponse{"r1", std::nullopt, std::nullopt});
  EXPECT_EQ(names(3), (Names{"ConnectionStateChanged", "Disconnected", "<end>"}));
  EXPECT_EQ(room->state(), ConnectionState::Disconnected);
  ASSERT_EQ(engine->closes.size(), 1u);
  EXPECT_EQ(engine->closes[0], rtc_engine::DisconnectReason::UnknownReason);
  // The fault has already closed the room, so an explicit close is refused.
  EXPECT_FALSE(close());
}

TEST_F(RoomTest, TheRoomTaskOutlivesTheEnginesQueueUntilTheClose) {
  ::vokari::testkit::LogCapture log("room");
  connect();
  engine_events.reset();  // the engine is gone
  // Gives a task that wrongly ends with the engine's queue time to log it. The check below proves
  // an absence, so it needs a wait and not a poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log.count("room_task closed"), 0);
  // The close must still succeed here: losing the queue does not count as a disconnect, and the
  // task ends only now.
  ASSERT_TRUE(close());
  EXPECT_EQ(log.count("room_task closed"), 1);
  EXPECT_EQ(names(3), (Names{"ConnectionStateChanged", "Disconnected", "<end>"}));
}

TEST_F(RoomTest, RpcRequestWithoutCallerIsDropped) {
  ::vokari::testkit::LogCapture log("room");
  int served = 0;
  services.serve_rpc_request = [&](Room, ev::RpcRequest) { ++served; };
  connect();
  send(ev::RpcRequest{std::nullopt, "r1", "m", "", {}, 1});
  send(ev::RpcRequest{rtc_engine::ParticipantIdentity{"ana"}, "r2", "m", "", {}, 1});
  expect_nothing_more();
  // Two requests went in and one was served: the one without a caller is logged and never reaches
  // the hook, as there is nobody to answer.
  EXPECT_EQ(served, 1);
  EXPECT_EQ(log.count("Received RPC request with null caller identity"), 1);
}

// --- participant updates -------------------------------------------------------------------

TEST_F(RoomTest, ANewActiveParticipantIsAnnouncedThenItsTracks) {
  connect();
  send(ev::ParticipantUpdate{
      {participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE, {track_info("TR_1"), track_info("TR_2")})}});
  EXPECT_EQ(names(4), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished", "TrackPublished"}));
  expect_nothing_more();  // only new participants: no ParticipantsUpdated
}

// ParticipantActive marks the change to ACTIVE, not the state. JOINED gives only the connect, the
// first ACTIVE adds the event, and a repeated ACTIVE gives just ParticipantsUpdated.
TEST_F(RoomTest, BecomingActiveIsReportedOnce) {
  connect();
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::JOINED)}});
  EXPECT_EQ(names(1), Names{"ParticipantConnected"});
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE)}});
  EXPECT_EQ(names(2), (Names{"ParticipantActive", "ParticipantsUpdated"}));
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE)}});
  EXPECT_EQ(names(1), Names{"ParticipantsUpdated"});
  // The local participant's own record updates it and lists it.
  send(ev::ParticipantUpdate{{participant_info("PA_yo", "yo")}});
  auto e = next();
  ASSERT_TRUE(e && std::holds_alternative<event::ParticipantsUpdated>(*e));
  const auto& list = std::get<event::ParticipantsUpdated>(*e).participants;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].local());
}

TEST_F(RoomTest, ARejoinUnderANewSidRemovesTheOldParticipantFirst) {
  connect();
  send(
      ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE, {track_info("TR_1")})}});
  EXPECT_EQ(names(3), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished"}));
  // Taken before the rejoin, because afterwards a lookup of "ana" finds the new participant.
  auto old = room->remote_participant("ana");
  send(ev::ParticipantUpdate{{participant_info("PA_b", "ana", rarizur::ParticipantInfo::JOINED)}});
  auto unpublished = next();
  auto gone = next();
  ASSERT_TRUE(unpublished && std::holds_alternative<event::TrackUnpublished>(*unpublished));
  ASSERT_TRUE(gone && std::holds_alternative<event::ParticipantDisconnected>(*gone));
  // The identity is "ana" on both sides, so only same_as can tell that the departing participant
  // is the old one.
  EXPECT_TRUE(std::get<event::ParticipantDisconnected>(*gone).participant.same_as(*old));
  // No ParticipantActive follows, since the new record says JOINED.
  EXPECT_EQ(names(1), Names{"ParticipantConnected"});
  EXPECT_EQ(room->remote_participant("ana")->sid(), "PA_b");
  // The old sid's departure, when it comes after the new sid, leaves the new one alone.
  send(ev::ParticipantUpdate{
      {participant_info("PA_a", "ana", rarizur::ParticipantInfo::DISCONNECTED, {track_info("TR_1")})}});
  expect_nothing_more();
  ASSERT_TRUE(room->remote_participant("ana"));
  EXPECT_EQ(room->remote_participant("ana")->sid(), "PA_b");
}

TEST_F(RoomTest, LeavingAndUnknownDepartures) {
  connect();
  // A departure of a sid nobody knows changes nothing.
  send(ev::ParticipantUpdate{{participant_info("PA_x", "x", rarizur::ParticipantInfo::DISCONNECTED)}});
  expect_nothing_more();
  send(
      ev::ParticipantUpdate{{participant_info("PA_a", "ana", rarizur::ParticipantInfo::ACTIVE, {track_info("TR_1")})}});
  EXPECT_EQ(names(3), (Names{"ParticipantConnected", "ParticipantActive", "TrackPublished"}));
  send(ev::ParticipantUpdate{
      {participant_info("PA_a", "ana", rarizur::ParticipantInfo::DISCONNECTED, {track_info("TR_1")})}});
  // Tracks go before their owner, so a listener handling TrackUnpublished has not yet been told
  // that the participant left.
  EXPECT_EQ(names(2), (Names{"TrackUnpublished", "ParticipantDisconnected"}));
  EXPECT_FALSE(room->remote_participant("ana"));
}

TEST_F(RoomTest, ReconcileRemovesOnlyTheAbsent) {
  ::vokari::testkit::LogCapture log("room");
  std::vector<std::string> gone;
  // Both hooks write to one vector, so the check below also fixes their order: data streams first,
  // then rpc.
  services.rpc_participant_gone = [&](std::string identity) { gone.push_back("rpc " + identity); };
  services.data_stream_participant_gone = [&](std::string identity) { gone.push_back("streams " + identity); };
  connect();
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana"), participant_info("PA_b", "beto")}});
  // Drains ParticipantConnected and ParticipantActive for both participants, so that the next
  // names belong to the reconcile.
  names(4);
  using Id = rtc_engine::ParticipantIdentity;
  // The list names those who are still present. With everyone in it nothing may be announced; the
  // next one leaves out Beto, and he alone goes.
  send(ev::ParticipantReconcile{{Id{"ana"}, Id{"beto"}}});
  expect_nothing_more();
  send(ev::ParticipantReconcile{{Id{"ana"}}});
  EXPECT_EQ(names(1), Names{"ParticipantDisconnected"});
  EXPECT_EQ(log.count("synthesizing disconnect for absent participant: beto"), 1);
  EXPECT_EQ(gone, (Names{"streams beto", "rpc beto"}));
  EXPECT_TRUE(room->remote_participant("ana"));
}

TEST_F(RoomTest, RoomMovedRefreshesTokenAndParticipants) {
  connect();
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana"), participant_info("PA_b", "beto")}});
  names(4);
  rarizur::RoomMovedResponse moved;
  moved.set_token("nuevo");
  *moved.mutable_participant() = participant_info("PA_yo", "yo");
  *moved.add_other_participants() = participant_info("PA_b", "beto");
  moved.mutable_room()->set_name("otra sala");
  send(ev::RoomMoved{moved});
  // The local record and Beto, already known, give the two ParticipantsUpdated. Ana is missing
  // from the list and is disconnected. The new name gives RoomUpdated without a metadata event,
  // and RoomMoved comes last, once the rest is in place.
  EXPECT_EQ(names(6), (Names{"TokenRefreshed", "ParticipantsUpdated", "ParticipantDisconnected", "ParticipantsUpdated",
                             "RoomUpdated", "RoomMoved"}));
  EXPECT_EQ(room->record().name, "otra sala");
}

// --- connection state ------------------------------------------------------------------------

struct Ack {
  // This half is moved into the event, and the receiver stays here to show whether the room
  // answered.
  rtc_engine::AckSender tx;
  rtc_engine::AckReceiver rx;
  Ack() { std::tie(tx, rx) = rt::make_oneshot<std::monostate>(); }
  // Does not wait, so call it once the event's effects have been seen. The outer value is empty
  // while no answer has come; the inner one must hold too for a real acknowledgement.
  bool acknowledged() {
    auto v = rx.try_take();
    return v && *v;
  }
};

TEST_F(RoomTest, AResumeIsReportedOnceAndAcknowledged) {
  count_permissions();
  connect();
  Ack a, b, c;
  send(ev::Resuming{std::move(a.tx)});
  // A second Resuming in the same outage announces nothing new, but its acknowledgement is still
  // owed, as `b` checks below.
  send(ev::Resuming{std::move(b.tx)});
  EXPECT_EQ(names(2), (Names{"ConnectionStateChanged", "Reconnecting"}));
  send(ev::Resumed{std::move(c.tx)});
  auto changed = next();
  ASSERT_TRUE(changed && std::holds_alternative<event::ConnectionStateChanged>(*changed));
  EXPECT_EQ(std::get<event::ConnectionStateChanged>(*changed).state, ConnectionState::Connected);
  EXPECT_EQ(names(1), Names{"Reconnected"});
  expect_nothing_more();
  EXPECT_TRUE(a.acknowledged());
  EXPECT_TRUE(b.acknowledged());
  EXPECT_TRUE(c.acknowledged());
  // One sending in all, across the connect, both Resuming events and the Resumed.
  EXPECT_EQ(permissions, 1);
}

TEST_F(RoomTest, SignalResumedLeavesTheAcknowledgementToTheSyncState) {
  // Keeps the sender alive past the hook, so that the test decides when the answer is given.
  std::optional<rtc_engine::AckSender> held;
  services.send_sync_state = [&](Room, rtc_engine::AckSender ack) -> asio::awaitable<void> {
    held.emplace(std::move(ack));
    co_return;
  };
  connect();
  Ack a;
  send(ev::SignalResumed{{}, std::move(a.tx)});
  expect_nothing_more();
  EXPECT_FALSE(a.rx.try_take());  // the sync state holds it, unanswered
  // Answering by hand shows that the sender passed to the hook is the very one from the event.
  held->send({});
  EXPECT_TRUE(a.acknowledged());
}

TEST_F(RoomTest, ARestartRemovesEveryoneFirstAndRebuildsFromTheNewJoin) {
  std::vector<std::string> order;
  services.send_track_permissions = [&](LocalParticipant) -> asio::awaitable<void> {
    order.push_back("permissions");
    co_return;
  };
  connect();
  send(ev::ParticipantUpdate{{participant_info("PA_a", "ana"), participant_info("PA_b", "beto")}});
  names(4);
  Ack a, b, c;
  send(ev::Restarting{std::move(a.tx)});
  // The departures come before the state change, so by the time the listener sees Reconnecting the
  // room holds no remote participants.
  EXPECT_EQ(names(4),
            (Names{"ParticipantDisconnected", "ParticipantDisconnected", "ConnectionStateChanged", "Reconnecting"}));
  EXPECT_TRUE(room->remote_participants().empty());
  // Starts from the first join and changes two things: Ana returns under a new sid, and the
  // metadata differs. Beto is not in it, so he stays gone.
  rarizur::JoinResponse again = join;
  *again.add_other_participants() = participant_info("PA_a2", "ana");
  again.mutable_room()->set_metadata("nueva");
  send(ev::SignalRestarted{again, std::move(b.tx)});
  // Ana was removed by Restarting, so she is announced as new. The changed metadata gives its own
  // event before RoomUpdated.
  EXPECT_EQ(names(4), (Names{"ParticipantConnected", "ParticipantActive", "RoomMetadataChanged", "RoomUpdated"}));
  send(ev::Restarted{std::move(c.tx)});
  // There are no local tracks to republish here, so Restarted leads straight back to Connected.
  EXPECT_EQ(names(2), (Names{"ConnectionStateChanged", "Reconnected"}));
  EXPECT_EQ(order, Names{"permissions"});
  EXPECT_TRUE(a.acknowledged() && b.acknowledged() && c.acknowledged());
  EXPECT_EQ(room->state(), ConnectionState::Connected);
}

TEST_F(RoomTest, ARestartedJoinWithoutRecordsIsAcknowledgedAndSkipped) {
  connect();
  Ack a;
  rarizur::JoinResponse bare;
  // A join with neither room nor participant has nothing to rebuild from. The room changes nothing
  // and announces nothing, but still answers the engine.
  send(ev::SignalRestarted{bare, std::move(a.tx)});
  expect_nothing_more();
  EXPECT_TRUE(a.acknowledged());
}

TEST_F(RoomTest, TheEnginesDisconnectClosesTheRoom) {
  ::vokari::testkit::LogCapture log("room");
  connect();
  send(ev::Disconnected{rtc_engine::DisconnectReason::RoomDeleted});
  auto changed = next();
  ASSERT_TRUE(changed && std::holds_alternative<event::ConnectionStateChanged>(*changed));
  EXPECT_EQ(std::get<event::ConnectionStateChanged>(*changed).state, ConnectionState::Disconnected);
  auto disconnected = next();
  ASSERT_TRUE(disconnected && std::holds_alternative<event::Disconnected>(*disconnected));
  // The listener gets the protocol's reason code, converted from the engine's own enum; the
  // engine's close below keeps the engine's value.
  EXPECT_EQ(std::get<event::Disconnected>(*disconnected).reason, rarizur::ROOM_DELETED);
  EXPECT_EQ(names(1), Names{"<end>"});  // the close ran and ended the queue
  EXPECT_EQ(log.count("Disconnected from room \"sala\" with reason: RoomDeleted"), 1);
  ASSERT_EQ(engine->closes.size(), 1u);
  EXPECT_EQ(engine->closes[0], rtc_engine::DisconnectReason::RoomDeleted);
  // The engine's event already ran the whole close, so the user's call comes second and gets the
  // error.
  auto again = close();
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already closed");
}

TEST_F(RoomTest, AnEngineDisconnectSaidToBeTheClientsStillClosesTheRoomOnce) {
  // A server may end the session with any reason, the client's own included: the room
  // closes in full all the same, and a second Disconnected sends nothing.
  connect();
  send(ev::Disconnected{rtc_engine::DisconnectReason::ClientInitiated});
  EXPECT_EQ(names(3), (Names{"ConnectionStateChanged", "Disconnected", "<end>"}));
  EXPECT_EQ(room->state(), ConnectionState::Disconnected);
  ASSERT_EQ(engine->closes.size(), 1u);
  EXPECT_EQ(engine->closes[0], rtc_engine::DisconnectReason::ClientInitiated);
  auto again = close();
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already closed");
}

// Republishing holds on a gate the test opens.
class RestartTest : public MediaRoomFixture {
 protected:
  // The hook is set in the constructor, so it is in place before any test connects.
  RestartTest() {
    services.republish_track = [this](Room, LocalParticipant, LocalTrackPublication) -> asio::awaitable<void> {
      ++started;
      // Each republish waits on its own copy of the receiver, as several run at once. The copy
      // lives in the coroutine, so nothing captured is needed after the wait.
      auto gate = gate_;
      co_await gate.wait_for([](bool open) { return open; });
    };
  }
  void add_local(std::string sid) { MediaRoomFixture::add_local(track_info(std::move(sid)), LocalTrack(audio())); }
  // The poll stops at `n` or more and its result is not used. The exact comparison afterwards
  // reports both a timeout and one republish too many.
  void wait_started(int n) {
    ::vokari::testkit::eventually([&] { return started >= n; }, std::chrono::seconds(60));
    EXPECT_EQ(started, n);
  }

  // Must stay declared before `open` and `gate_`: members are initialised in declaration order,
  // and those two are made from this pair.
  std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> watch_ = rt::make_watch(false);
  rt::WatchSender<bool>& open = watch_.first;
  rt::WatchReceiver<bool> gate_ = watch_.second;
  std::atomic<int> started{0};
};

TEST_F(RestartTest, TheRoomIsConnectedAgainOnlyOnceEveryTrackIsRepublished) {
  connect();
  add_local("TR_1");
  add_local("TR_2");
  Ack a, b;
  send(ev::Restarting{std::move(a.tx)});
  EXPECT_EQ(names(2), (Names{"ConnectionStateChanged", "Reconnecting"}));
  send(ev::Restarted{std::move(b.tx)});
  // Neither republish can end while the gate is shut, so seeing two started proves that the second
  // does not wait for the first.
  wait_started(2);  // both at once
  // The acknowledgement comes before the republishing ends, so the engine is not held up by slow
  // tracks.
  EXPECT_TRUE(b.acknowledged());
  expect_nothing_more();  // still Reconnecting
  EXPECT_EQ(room->state(), ConnectionState::Reconnecting);
  // One value opens the gate for both waiting republishes, and only then may the state change.
  open.send(true);
  EXPECT_EQ(names(2), (Names{"ConnectionStateChanged", "Reconnected"}));
}

TEST_F(RestartTest, ADisconnectDuringTheRepublishWins) {
  connect();
  add_local("TR_1");
  Ack a, b;
  send(ev::Restarting{std::move(a.tx)});
  names(2);
  send(ev::Restarted{std::move(b.tx)});
  wait_started(1);
  // Arrives while the republish is suspended on the gate, so the room must handle it without
  // waiting for the tracks.
  send(ev::Disconnected{rtc_engine::DisconnectReason::ClientInitiated});
  EXPECT_EQ(names(2), (Names{"ConnectionStateChanged", "Disconnected"}));
  // Opened only after Disconnected was seen, so that the republish surely ends late, when it could
  // wrongly set the state to Connected.
  open.send(true);
  // The room closes in full; the republish that ends afterwards connects nothing again.
  EXPECT_EQ(names(1), Names{"<end>"});
  EXPECT_EQ(room->state(), ConnectionState::Disconnected);
}

// --- closing -----------------------------------------------------------------------------------

TEST_F(RoomTest, CloseSendsItsEventsInOrderAndOnlyOnce) {
  // One vector for both hooks, so that their order is checked: the e2ee cleanup runs before the
  // pending rpc calls are failed.
  std::vector<std::string> calls;
  services.e2ee_cleanup = [&] { calls.push_back("e2ee"); };
  services.rpc_fail_pending = [&] { calls.push_back("rpc"); };
  connect();
  ASSERT_TRUE(close());
  EXPECT_EQ(names(3), (Names{"ConnectionStateChanged", "Disconnected", "<end>"}));
  ASSERT_EQ(engine->closes.size(), 1u);
  EXPECT_EQ(engine->closes[0], rtc_engine::DisconnectReason::ClientInitiated);
  EXPECT_EQ(calls, (Names{"e2ee", "rpc"}));
  auto again = close();
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already closed");
  // The refused close has no effects: neither the engine's close nor the hooks ran again.
  EXPECT_EQ(engine->closes.size(), 1u);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(RoomTest, TheEnginesEchoOfAClientCloseSendsNothingMore) {
  // The engine's own Disconnected arrives while the close runs; only one pair is sent and
  // no second close starts.
  services.e2ee_cleanup = [this] {
    (void)engine_events.send(ev::Disconnected{rtc_engine::DisconnectReason::ClientInitiated});
  };
  // The hook above fires from inside close(), which places the engine's event in the middle of the
  // running close without any timing.
  connect();
  ASSERT_TRUE(close());
  // "<end>" right after the one pair shows that the echo was not announced before the queue ended.
  EXPECT_EQ(names(3), (Names{"ConnectionStateChanged", "Disconnected", "<end>"}));
  EXPECT_EQ(engine->closes.size(), 1u);
}

}  // namespace
}  // namespace vokari::room
