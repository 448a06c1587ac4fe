// The test media server answering a reconnection with a leave request that asks the
// client to disconnect: the run ends at once, with the server's reason and no further
// attempt.
#include "tests/rtc_engine/engine_fixture.h"

#include "tests/support/log_capture.h"

namespace vokari::rtc_engine::testkit {
namespace {

using ::vokari::testkit::random_hex;

class EngineFault : public EngineFixture {};

TEST_F(EngineFault, ADisconnectAnsweringAResumeOrARestartClosesWithTheServersReason) {
  ASSERT_TRUE(server.ok());
  struct Case {
    bool restart;  // a leave asking for a full reconnection, else a dropped socket
    std::vector<std::string> events;
    std::string line;
    std::string attempt;  // the kind of connection the server answered
  };
  for (const Case& c :
       {Case{false, {"Resuming", "Disconnected"}, "server requested disconnect during resume: ParticipantRemoved",
             "resume"},
        Case{true, {"Restarting", "Disconnected"}, "server requested disconnect during restart: ParticipantRemoved",
             "join"}}) {
    SCOPED_TRACE(c.line);
    const std::string who = random_hex(64);
    ::vokari::testkit::LogCapture log("rtc.engine");
    auto client = connect(who, options(), /*watched=*/true);
    ASSERT_TRUE(client.engine);
    const auto attempts_before = records_of(who, c.attempt).size();
    ASSERT_EQ(server.post("/leave_next_connect", {{"reason", 4}, {"action", 0}}).value("status", 200), 200);
    if (c.restart) {
      server.post("/leave", {{"identity", who}, {"reason", 6}, {"action", 2}, {"can_reconnect", true}});
    } else {
      server.post("/drop", {{"identity", who}});
    }
    ASSERT_TRUE(until("Disconnected"));
    EXPECT_EQ(names(), c.events);
    EXPECT_EQ(last<event::Disconnected>()->reason, DisconnectReason::ParticipantRemoved);
    settle(*client.engine);
    EXPECT_TRUE(client.engine->read_state([](const EngineState& s) { return s.closed && !s.reconnect_allowed; }));
    EXPECT_EQ(log.count(c.line), 1);
    EXPECT_EQ(log.count("resuming connection... attempt: 2"), 0);
    EXPECT_EQ(log.count("restarting connection... attempt: 2"), 0);
    // The server saw exactly the one attempt it answered.
    EXPECT_EQ(records_of(who, c.attempt).size(), attempts_before + 1);
  }
}

}  // namespace
}  // namespace vokari::rtc_engine::testkit
