// The engine against the Go test media server: connect and event forwarding, closing, the
// server's leave requests, a dropped signalling connection, resume and full restart.
#include "tests/rtc_engine/engine_fixture.h"

#include "tests/support/log_capture.h"

namespace vokari::rtc_engine::testkit {
namespace {

using ::vokari::testkit::random_hex;

// The probe for whether an engine request got through: the server records it under the kind
// "subscription_permission", so counting those records tells if it arrived, how often, and after
// which join.
pb::SignalRequest permission_request() {
  pb::SignalRequest r;
  r.mutable_subscription_permission()->set_all_participants(true);
  return r;
}

class Engine : public EngineFixture {
 protected:
  // Control commands and record lookups go by identity, so a fresh random one keeps each test's
  // records apart from those of other participants.
  std::string me = random_hex(64);
};

TEST_F(Engine, ConnectForwardsTheSessionsEventsInOrder) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  EXPECT_TRUE(c.join.participant().sid().starts_with("PA_"));
  for (const char* name : {"uno", "dos", "tres"}) {
    // The update is written in the JSON form of a signal response; each one carries a different
    // room name, so order and loss both show in the names that come out.
    json update = {{"roomUpdate", {{"room", {{"name", name}}}}}};
    // The default of 200 makes a reply without a status count as success; only a reply that
    // carries another status fails here.
    ASSERT_EQ(server.post("/send", {{"identity", me}, {"response", update}}).value("status", 200), 200);
  }
  std::vector<std::string> rooms;
  ASSERT_TRUE(eventually([&] {
    // The result is ignored on purpose: this call only lets further events in, and the short limit
    // returns control to the loop around it.
    until("RoomUpdate", 100ms);
    // The whole of seen is walked again on each pass, so names from the pass before must go first;
    // otherwise "uno" read early would be counted twice and three entries reached too soon.
    rooms.clear();
    for (const auto& e : seen)
      if (auto* u = std::get_if<event::RoomUpdate>(&e)) rooms.push_back(u->room.name());
    return rooms.size() >= 3;
  }));
  EXPECT_EQ(rooms, (std::vector<std::string>{"uno", "dos", "tres"}));

  auto sent = block(engine_send_request(*c.engine, permission_request()));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  // The successful return above speaks only for the engine's side; the server's record shows that
  // the request arrived, and arrived once.
  EXPECT_TRUE(eventually([&] { return records_of(me, "subscription_permission").size() == 1; }));
}

// An environment's factory is the one the engine's connections are made with (and the
// engine keeps it); without one they come from the process-wide factory.
TEST_F(Engine, ConnectionsAreMadeWithTheEnvironmentsFactory) {
  ASSERT_TRUE(server.ok());
  const auto process_wide = media::media_runtime_instance();
  // Built with the same options as the process-wide runtime but a separate object, so comparing
  // pointers is enough to tell which of the two an engine used.
  const auto own =
      std::make_shared<media::MediaRuntime>(media::PeerConnectionFactory::create(media::media_runtime_options()));
  // The runtime the engine keeps, the session's, and the factory of each connection.
  auto factories_of = [](const RtcEngine& engine) {
    // The two runtime pointers come first, then one factory pointer for each transport that
    // exists. An empty transport slot is skipped, so the length of the list also shows how many
    // connections were made: three entries for one connection, four for two.
    const auto shared = engine.read_state([](const EngineState& s) { return s.session; })->shared();
    std::vector<const void*> out{engine.runtime.get(), shared->runtime.get()};
    for (const auto* t : {&shared->publisher, &shared->subscriber})
      if (*t) out.push_back((*t)->peer_connection().keepalive().get());
    return out;
  };
  // Mirrors the order of factories_of. For two connections the list is runtime, runtime, factory,
  // factory; a connection made with the other factory breaks the equality at its own place.
  auto expected = [](const std::shared_ptr<media::MediaRuntime>& runtime, std::size_t connections) {
    std::vector<const void*> out{runtime.get(), runtime.get()};
    out.insert(out.end(), connections, runtime->factory().keepalive().get());
    return out;
  };
  for (const bool single_pc : {true, false}) {
    SCOPED_TRACE(single_pc ? "one connection" : "two connections");
    SessionEnvironment env = environment();
    env.runtime = own;
    auto given =
        block(engine_connect(server.url(), server.mint(room, random_hex(64)), options(single_pc), nullptr, env));
    ASSERT_TRUE(given.has_value()) << given.error().to_string();
    // Connected while the first engine is still open, so an environment's runtime that leaked into
    // process-wide state would show up in this engine's list.
    auto plain = block(
        engine_connect(server.url(), server.mint(room, random_hex(64)), options(single_pc), nullptr, environment()));
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    const std::size_t connections = single_pc ? 1 : 2;
    EXPECT_EQ(factories_of(*given->engine), expected(own, connections));
    EXPECT_EQ(factories_of(*plain->engine), expected(process_wide, connections));
    // Both engines are closed and settled before the next mode is tried, so no connection of this
    // pass is alive during the following one.
    for (auto* c : {&*given, &*plain}) {
      block(engine_close(c->engine, DisconnectReason::ClientInitiated));
      settle(*c->engine);
    }
  }
}

// The first close does the work and the second only reports. Giving them different reasons makes
// it visible which call each Disconnected event belongs to.
TEST_F(Engine, CloseSendsOneLeaveAndDisconnectedOnEveryCall) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  block(engine_close(c.engine, DisconnectReason::RoomDeleted));
  ASSERT_TRUE(until("Disconnected"));
  EXPECT_EQ(last<event::Disconnected>()->reason, DisconnectReason::RoomDeleted);
  ASSERT_TRUE(eventually([&] { return records_of(me, "leave").size() == 1; }));
  // The record keeps the request as JSON text inside a string field, so it is parsed a second time
  // before its fields can be read.
  const json leave = json::parse(records_of(me, "leave")[0].value("message", "{}"));
  EXPECT_EQ(leave["leave"].value("reason", ""), "ROOM_DELETED");
  // A field left out counts as false here, so the check holds whether the server writes
  // can_reconnect as false or omits it.
  EXPECT_FALSE(leave["leave"].value("can_reconnect", false));

  // Again: a second Disconnected, nothing else closed or sent.
  block(engine_close(c.engine, DisconnectReason::ClientInitiated));
  ASSERT_TRUE(until("Disconnected"));
  EXPECT_EQ(last<event::Disconnected>()->reason, DisconnectReason::ClientInitiated);
  EXPECT_EQ(names(), (std::vector<std::string>{"Disconnected", "Disconnected"}));

  // After a close the request is refused with an error that names the reason, and the request
  // itself is not passed on, as the empty record list at the end of the test confirms.
  auto sent = block(engine_send_request(*c.engine, permission_request()));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().to_string(), "connection error: engine is closed");
  auto current = block(engine_current_session(*c.engine));
  EXPECT_FALSE(current.has_value());
  // Neither waits nor checks: handed to the closed session's client, which drops it.
  engine_forward_request(*c.engine, permission_request());
  // Something that must not happen cannot be polled for, since the check would pass on the first
  // try. The fixed pause gives a second leave or a stray request time to reach the server.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(records_of(me, "leave").size(), 1u);
  EXPECT_TRUE(records_of(me, "subscription_permission").empty());
}

// The leave sent with reason 4 and action 0 surfaces as ParticipantRemoved. The engine closes
// itself in response, without engine_close being called, and must not answer with a leave request.
TEST_F(Engine, ServerDisconnectClosesWithItsReasonAndNoLeaveOfOurOwn) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  server.post("/leave", {{"identity", me}, {"reason", 4}, {"action", 0}});
  ASSERT_TRUE(until("Disconnected"));
  EXPECT_EQ(last<event::Disconnected>()->reason, DisconnectReason::ParticipantRemoved);
  settle(*c.engine);
  EXPECT_TRUE(c.engine->read_state([](const EngineState& s) { return s.closed && !s.reconnect_allowed; }));
  EXPECT_TRUE(records_of(me, "leave").empty());
  // Later closes of the session start nothing.
  engine_mark_and_wake(c.engine, true, false, DisconnectReason::SignalClose, ReconnectReason::RrSignalDisconnected);
  // Read directly after the call, without polling: the check relies on the mark being made inside
  // engine_mark_and_wake. With closed set and reconnect_allowed cleared, no run may be marked.
  EXPECT_FALSE(c.engine->read_state([](const EngineState& s) { return s.reconnecting; }));
}

TEST_F(Engine, DroppedSignallingResumesTheSameSession) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  // Someone else has to be in the room, or the ParticipantReconcile event would have no other
  // participant to report and the check on seen_identities would have nothing to find.
  const std::string other = random_hex(64);
  ASSERT_TRUE(connect(other).engine);
  // Kept for comparison after the run: a resume goes on with this very session, while a full
  // restart puts a new one in its place.
  auto before = c.engine->read_state([](const EngineState& s) { return s.session; });

  // The time is only printed, not checked, so a slow machine does not fail the test here.
  const auto dropped = std::chrono::steady_clock::now();
  server.post("/drop", {{"identity", me}});
  ASSERT_TRUE(until("Resumed"));
  const auto took = std::chrono::steady_clock::now() - dropped;
  std::cout << "dropped signalling to Resumed: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  EXPECT_EQ(names(), (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
  // The participant in the room is among those the server reported again.
  EXPECT_TRUE(last<event::ParticipantReconcile>()->seen_identities.contains(ParticipantIdentity{other}));
  EXPECT_EQ(c.engine->read_state([](const EngineState& s) { return s.session; }), before);

  // The server records a resume and a join under different kinds. One resume and still one join
  // therefore prove that the connection came back without joining the room anew.
  auto resumes = records_of(me, "resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_NE(resumes[0].value("query", "").find("reconnect_reason=1"), std::string::npos) << resumes[0].dump();
  EXPECT_EQ(records_of(me, "join").size(), 1u);
  settle(*c.engine);
  auto sent = block(engine_send_request(*c.engine, permission_request()));
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(eventually([&] { return records_of(me, "subscription_permission").size() == 1; }));
}

// Runs both kinds of reconnection on one engine, one after the other. The event names add up over
// both runs, so the single list checked at the end covers the resume and then the restart.
TEST_F(Engine, TwoPeerConnectionsResumeAndRestartToo) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me, options(/*single_pc=*/false));
  ASSERT_TRUE(c.engine);
  // Guards the premise of the test: the subscriber slot is filled only with two connections, so a
  // null here would mean that the option had no effect.
  ASSERT_NE(c.engine->read_state([](const EngineState& s) { return s.session->shared()->subscriber; }), nullptr);
  server.post("/drop", {{"identity", me}});
  ASSERT_TRUE(until("Resumed"));
  // Sent only once Resumed has been seen, so that the leave starts a run of its own instead of
  // changing the course of the resume.
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Restarted"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed",
                                               "Restarting", "SignalRestarted", "Restarted"}));
  // One join from connect and one from the restart; the resume in between adds none.
  EXPECT_EQ(records_of(me, "join").size(), 2u);
}

TEST_F(Engine, LeaveWithReconnectRestartsWithANewSession) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  // Copied before the restart. The server gives a participant a new sid when it joins again, so a
  // different value afterwards shows a real second join.
  const std::string old_sid = c.join.participant().sid();
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Restarted"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Restarting", "SignalRestarted", "Restarted"}));
  const auto* restarted = last<event::SignalRestarted>();
  EXPECT_TRUE(restarted->join_response.participant().sid().starts_with("PA_"));
  EXPECT_NE(restarted->join_response.participant().sid(), old_sid);
  // The session held in the engine's state must already be the new one: its local sid has to match
  // the join response that was announced to the room.
  EXPECT_EQ(c.engine->read_state([](const EngineState& s) { return s.session->shared()->local_sid; }),
            restarted->join_response.participant().sid());
  EXPECT_EQ(records_of(me, "join").size(), 2u);
  EXPECT_TRUE(records_of(me, "resume").empty());
  settle(*c.engine);
  // Checked after settle, because the Restarted event alone does not say that the run has
  // finished. Both flags must be clear once it has.
  EXPECT_FALSE(c.engine->read_state([](const EngineState& s) { return s.full_reconnect || s.reconnecting; }));
}

TEST_F(Engine, AResumeTheServerCannotServeFallsBackToARestart) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  ::vokari::testkit::LogCapture log("rtc.engine");
  // Gone from the room: the resume is answered with a leave asking for a full reconnection.
  server.post("/remove", {{"identity", me}});
  ASSERT_TRUE(until("Restarted"));
  // Resuming has no SignalResumed after it: the resume ends before its signalling is back, and the
  // same run goes on with a restart.
  EXPECT_EQ(names(), (std::vector<std::string>{"Resuming", "Restarting", "SignalRestarted", "Restarted"}));
  EXPECT_EQ(log.count("resuming connection... attempt: 1"), 1);
  // The attempt number runs on across the change of method: the resume was attempt 1, so the
  // restart is logged as attempt 2, not as a new attempt 1.
  EXPECT_EQ(log.count("restarting connection... attempt: 2"), 1);
  EXPECT_EQ(records_of(me, "resume").size(), 1u);
  EXPECT_EQ(records_of(me, "join").size(), 2u);
}

// A refused token, or a leave request asking the client to disconnect, answering the
// resume or the restart: the run stops at once with its reason.
TEST_F(Engine, AReconnectionTheServerRefusesStopsTheRun) {
  ASSERT_TRUE(server.ok());
  struct Case {
    std::string refusal;  // the control command and body that make the server refuse
    json body;
    bool restart;  // a leave asking for a full reconnection, else a dropped socket
    // The full list of events expected, so an extra attempt or a second Disconnected fails the
    // comparison.
    std::vector<std::string> events;
    DisconnectReason reason;
    // The beginning and end of the one log line expected. What stands between them, such as the
    // error text in the parentheses, is left open.
    std::string line, line_end;
  };
  const json leave_disconnect = {{"reason", 4}, {"action", 0}};
  // Covers both ways of refusing, an HTTP status and a leave request, each against a resume and a
  // restart. The statuses 401 and 403 both have to end in JoinFailure.
  for (const Case& c : {Case{"/refuse_next_join",
                             {{"status", 401}},
                             false,
                             {"Resuming", "Disconnected"},
                             DisconnectReason::JoinFailure,
                             "authentication rejected during resume (",
                             "); not retrying"},
                        Case{"/refuse_next_join",
                             {{"status", 403}},
                             true,
                             {"Restarting", "Disconnected"},
                             DisconnectReason::JoinFailure,
                             "authentication rejected during restart (",
                             "); not retrying"},
                        Case{"/leave_next_connect",
                             leave_disconnect,
                             false,
                             {"Resuming", "Disconnected"},
                             DisconnectReason::ParticipantRemoved,
                             "server requested disconnect during resume: ParticipantRemoved",
                             ""},
                        Case{"/leave_next_connect",
                             leave_disconnect,
                             true,
                             {"Restarting", "Disconnected"},
                             DisconnectReason::ParticipantRemoved,
                             "server requested disconnect during restart: ParticipantRemoved",
                             ""}}) {
    SCOPED_TRACE(c.line);
    // The server keeps running through all the cases, so each one takes a new identity; records of
    // an earlier case would otherwise spoil the counts.
    const std::string who = random_hex(64);
    ::vokari::testkit::LogCapture log("rtc.engine");
    auto client = connect(who, options(), /*watched=*/true);
    ASSERT_TRUE(client.engine);
    const std::string attempt = c.restart ? "join" : "resume";
    // The baseline differs by case: the first connect has already recorded one join, but no
    // resume. A restart must therefore take the count from 1 to 2, and a resume from 0 to 1.
    const auto attempts_before = records_of(who, attempt).size();
    // The refusal is armed before the connection is broken. In the other order the engine could
    // reconnect before the server was told to refuse.
    ASSERT_EQ(server.post(c.refusal, c.body).value("status", 200), 200);
    if (c.restart) {
      server.post("/leave", {{"identity", who}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
    } else {
      server.post("/drop", {{"identity", who}});
    }
    ASSERT_TRUE(until("Disconnected"));
    EXPECT_EQ(names(), c.events);
    EXPECT_EQ(last<event::Disconnected>()->reason, c.reason);
    settle(*client.engine);
    EXPECT_TRUE(client.engine->read_state([](const EngineState& s) { return s.closed && !s.reconnect_allowed; }));
    long logged = 0;
    for (const auto& l : log.lines()) logged += l.starts_with(c.line) && l.ends_with(c.line_end);
    EXPECT_EQ(logged, 1);
    // No second attempt of either kind: a refused resume must neither be repeated nor fall back to
    // a restart, as it does when the participant is merely gone from the room.
    EXPECT_EQ(log.count("resuming connection... attempt: 2"), 0);
    EXPECT_EQ(log.count("restarting connection... attempt: 2"), 0);
    if (c.refusal == "/leave_next_connect") {
      EXPECT_EQ(records_of(who, attempt).size(), attempts_before + 1);
    }
  }
}

// Action 1 leads to the same events as a dropped socket and keeps the join count at one, whereas
// action 2 in the other tests leads to a restart.
TEST_F(Engine, LeaveWithResumeResumesAtOnce) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 1}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Resumed"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Resuming", "SignalResumed", "ParticipantReconcile", "Resumed"}));
  EXPECT_EQ(records_of(me, "resume").size(), 1u);
  EXPECT_EQ(records_of(me, "join").size(), 1u);
}

TEST_F(Engine, ARestartUsesTheTokenTheServerRefreshed) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  // The first token carries no name. The refreshed one does, which makes the name in a join
  // response a marker for the token that was used.
  EXPECT_EQ(c.join.participant().name(), "");
  const std::string refreshed = server.mint(room, me, "renovado");
  server.post("/send", {{"identity", me}, {"response", {{"refreshToken", refreshed}}}});
  // The leave must wait until the client holds the new token; sent earlier, it could start a
  // restart that still joins with the old one.
  ASSERT_TRUE(eventually([&] {
    return c.engine->read_state([](const EngineState& s) { return s.session->shared()->signal_client->token(); }) ==
           refreshed;
  }));
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Restarted"));
  EXPECT_EQ(last<event::SignalRestarted>()->join_response.participant().name(), "renovado");
}

TEST_F(Engine, CloseDuringAReconnectionEndsItWithOneDisconnected) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  ::vokari::testkit::LogCapture log("rtc.engine");
  // From here on acknowledgements are kept in held instead of being sent, which stops the run at
  // its first stage event.
  hold_acks = true;
  server.post("/drop", {{"identity", me}});
  ASSERT_TRUE(until("Resuming"));
  // The run holds the reconnect lock and waits for the room; the close takes no lock that
  // the run holds, so it ends at once.
  block(engine_close(c.engine, DisconnectReason::ClientInitiated));
  // The acknowledgements are dropped unsent, so the room never agrees to the resume: what ends the
  // run is the close.
  held.clear();
  settle(*c.engine);
  // No event has this name; the call just goes on reading for 300 ms, so that a late stage event
  // or a second Disconnected would appear in the list below.
  until("never", 300ms);
  EXPECT_EQ(names(), (std::vector<std::string>{"Resuming", "Disconnected"}));
  EXPECT_EQ(log.count("reconnection cancelled"), 1);
  EXPECT_FALSE(c.engine->read_state([](const EngineState& s) { return s.reconnecting; }));
  // The run asks the server to resume only after the room has acknowledged Resuming, so a close
  // during that wait leaves no resume on record.
  EXPECT_TRUE(records_of(me, "resume").empty());
}

// A close that comes while a full restart waits for the room, after the server joined the
// restart's new session: that session leaves too. The server heard one leave per join and
// lists nobody.
TEST_F(Engine, CloseDuringARestartLeavesWithTheRestartsNewSession) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  hold_acks = true;
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Restarting"));
  // Only the acknowledgements gathered so far are sent. Since hold_acks stays set, the run moves
  // past Restarting and stops again at SignalRestarted.
  for (auto& ack : held) ack.send({});
  held.clear();
  // The restart has joined its new session and waits for the room to take it.
  ASSERT_TRUE(until("SignalRestarted"));
  ASSERT_EQ(records_of(me, "join").size(), 2u);
  block(engine_close(c.engine, DisconnectReason::ClientInitiated));
  held.clear();
  settle(*c.engine);
  // Looks for the identity in every room the server reports. Missing lists count as empty, so a
  // server without rooms gives false.
  const auto listed = [&] {
    for (const auto& room : server.get("/state").value("rooms", json::array()))
      for (const auto& p : room.value("participants", json::array()))
        if (p.value("identity", "") == me) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !listed(); }));
  EXPECT_TRUE(eventually([&] { return records_of(me, "leave").size() == 2u; }));
  EXPECT_EQ(records_of(me, "join").size(), 2u);
}

TEST_F(Engine, ARequestMadeDuringARestartGoesToTheNewSession) {
  ASSERT_TRUE(server.ok());
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  hold_acks = true;
  server.post("/leave", {{"identity", me}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
  ASSERT_TRUE(until("Restarting"));
  // Started on the pool rather than with block: the request waits for the restart, and the restart
  // waits for acknowledgements that this thread has yet to send, so blocking here would hold up
  // both.
  auto sent = asio::co_spawn(pool_, engine_send_request(*c.engine, permission_request()), asio::use_future);
  // A timeout is the expected outcome: the request is still waiting, neither failed nor handed to
  // the session that is being replaced.
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout);
  // Cleared before the held acknowledgements go out, so that the later stages are acknowledged as
  // they come; otherwise the run would stop again at SignalRestarted.
  hold_acks = false;
  for (auto& tx : held) tx.send({});
  held.clear();
  ASSERT_TRUE(until("Restarted"));
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(sent.get().has_value());
  const auto new_sid = last<event::SignalRestarted>()->join_response.participant().sid();
  ASSERT_TRUE(eventually([&] { return records_of(me, "subscription_permission").size() == 1; }));
  // Recorded after the second join: the new session sent it.
  auto records = server.records(me);
  // Counts the joins that come before the first permission request in the server's list. The order
  // join, join, request gives 2; a request sent through the old session would give 1.
  std::size_t joins_before = 0;
  for (const auto& r : records) {
    if (r.value("kind", "") == "join") ++joins_before;
    if (r.value("kind", "") == "subscription_permission") break;
  }
  EXPECT_EQ(joins_before, 2u) << new_sid;
}

}  // namespace
}  // namespace vokari::rtc_engine::testkit

namespace vokari::rtc_engine::testkit {
namespace {

class EnginePublish : public EngineFixture {};

TEST_F(EnginePublish, DataReachesTheServerNumberedAndNamedForTheLocalParticipant) {
  ASSERT_TRUE(server.ok());
  const std::string me = ::vokari::testkit::random_hex(64);
  auto c = connect(me);
  ASSERT_TRUE(c.engine);
  for (const char* text : {"uno", "dos"}) {
    pb::DataPacket packet;
    packet.mutable_user()->set_payload(text);
    auto sent = block(engine_publish_data(*c.engine, std::move(packet), DataPacketKind::Reliable, false));
    ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  }
  // The sequence number of the last packet the server has seen from this participant, or 0 while
  // it is not listed or has none. Two packets must bring it to 2, which shows that numbering
  // starts at 1.
  auto last_seq = [&] {
    const json state = server.get("/state");
    for (const auto& r : state["rooms"])
      for (const auto& p : r["participants"])
        if (p["identity"] == me) return p.value("last_seq", 0);
    return 0;
  };
  EXPECT_TRUE(eventually([&] { return last_seq() == 2; })) << last_seq();

  block(engine_close(c.engine, DisconnectReason::ClientInitiated));
  pb::DataPacket late;
  late.mutable_user()->set_payload("tres");
  // Publishing after the close fails with the same error as sending a request does, so callers
  // meet one message for a closed engine.
  auto refused = block(engine_publish_data(*c.engine, std::move(late), DataPacketKind::Reliable, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "connection error: engine is closed");
}

// Reliable packets the channel took just before the media server died (it had read them
// but passed nothing on) are carried into the session of the full restart: they go there
// first, numbered from 1 as receivers count a new session, and, when the engine holds them,
// only once released or ahead of the next packet.
TEST_F(EnginePublish, AFullRestartCarriesWhatTheServerNeverPassedOnAndSendsItFirst) {
  ASSERT_TRUE(server.ok());
  for (const bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held until released" : "sent at once");
    const std::string me = ::vokari::testkit::random_hex(64);
    EngineOptions o = options();
    o.hold_carried_data = hold;
    auto c = connect(me, o, true);
    ASSERT_TRUE(c.engine);
    const auto publish = [&](const char* topic) {
      pb::DataPacket packet;
      packet.mutable_user()->set_payload("x");
      packet.mutable_user()->set_topic(topic);
      auto sent = block(engine_publish_data(*c.engine, std::move(packet), DataPacketKind::Reliable, false));
      EXPECT_TRUE(sent.has_value()) << sent.error().to_string();
    };
    // Topic and sequence number of each reliable packet, in the order the server lists them. Other
    // kinds are left out, so they cannot disturb the counts or the final comparison.
    const auto received = [&] {
      std::vector<std::pair<std::string, std::uint32_t>> out;
      const json data = server.get("/data?identity=" + me);
      for (const auto& p : data.value("packets", json::array())) {
        if (p.value("kind", "") == "reliable") out.emplace_back(p.value("topic", ""), p.value("seq", 0u));
      }
      return out;
    };
    publish("cero");
    // "cero" has to be through before holding starts; it is the packet that was delivered
    // normally, in contrast to the two that follow.
    ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
    server.post("/hold_data", {{"identity", me}, {"enabled", true}});
    publish("uno");
    publish("dos");
    // One held packet is enough to go on: it proves that the server is reading without passing on,
    // and both packets have to be carried over whichever of them it has read.
    ASSERT_TRUE(eventually([&] { return server.get("/data?identity=" + me).value("held", 0) >= 1; }));

    server.kill_now();
    ASSERT_TRUE(server.start_again());
    ASSERT_TRUE(until("Restarted"));
    using Seen = std::vector<std::pair<std::string, std::uint32_t>>;
    if (hold) {
      // A fixed pause, because the point is that nothing arrives: Restarted has been seen, yet the
      // carried packets must stay back until they are released.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(received().empty());
      engine_release_carried_data(*c.engine);
    }
    // "cero" had left the channel too, but nothing confirmed that the server passed it on:
    // it goes again, first.
    EXPECT_TRUE(eventually([&] { return received().size() == 3; })) << received().size();
    // Published only after the three carried packets have arrived. Its number 4 in the list below
    // shows that new data continues the carried numbering rather than starting over.
    publish("tres");
    EXPECT_TRUE(eventually([&] { return received().size() == 4; })) << received().size();
    EXPECT_EQ(received(), (Seen{{"cero", 1}, {"uno", 2}, {"dos", 3}, {"tres", 4}}));
    block(engine_close(c.engine, DisconnectReason::ClientInitiated));
  }
}

}  // namespace
}  // namespace vokari::rtc_engine::testkit
