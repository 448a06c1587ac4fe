// Admission on its record and a recording ground, with the manual clock: the host's side of
// greetings, admission and departures, without an engine or a signalling server. The paths
// through the server and several engines are in call_admission_test.

#include <gtest/gtest.h>

#include "tests/engine/admission_fakes.h"

namespace vokari::testkit {
namespace {

using namespace std::chrono_literals;

class AdmissionOnFakes : public ::testing::Test, public AdmissionFakes {
 protected:
  // The user hosts a room and the server has welcomed them as connection 1.
  void SetUp() override {
    command(command::OpenRoom{.name = "Ana"});
    ASSERT_TRUE(record.host);
    ASSERT_EQ(ground.connects, 1);
    server(signal::Welcome{.you = 1, .peers = {}, .ice = std::nullopt});
    ASSERT_EQ(shared->lock()->phase, CallPhase::InCall);
    ground.to_server.clear();
  }

  // Beto greets from connection `peer`.
  void greet(std::uint32_t peer) { relay(beto, peer, proto::Hello{.name = "Beto", .peer = peer}); }

  // Beto says goodbye; the host forgets him.
  void leave(std::uint32_t peer) {
    relay(beto, peer, proto::Leave{});
    ASSERT_FALSE(ground.people.contains(beto.public_key()));
    ASSERT_TRUE(shared->lock()->participants.empty());
  }

  const proto::Identity beto = seeded_identity(2);
};

// A greeting relayed by another connection than the one it names knocks nobody in; an
// admitted person who left comes back without knocking for 900 s on the clock, not one
// second more; and each admission goes to the connection the greeting came from.
TEST_F(AdmissionOnFakes, GreetingsKnockFromTheirOwnConnectionAndLeaversRejoinWithinTheWindow) {
  const PersonKey key = beto.public_key();
  relay(beto, 7, proto::Hello{.name = "Beto", .peer = 2});
  EXPECT_FALSE(knocks(key)) << "a greeting relayed by connection 7 names connection 2";

  greet(2);
  ASSERT_TRUE(knocks(key));
  EXPECT_TRUE(ground.admits().empty()) << "a first greeting only knocks";
  command(command::AdmitPerson{.person = key});
  EXPECT_EQ(ground.admits(), (std::vector<std::pair<std::uint32_t, PersonKey>>{{2, key}}));
  ASSERT_TRUE(ground.people.contains(key));
  EXPECT_EQ(ground.people.at(key).name, "Beto");
  EXPECT_EQ(ground.people.at(key).peer, 2u);
  EXPECT_EQ(record.peers.at(2), key);

  leave(2);
  clock.advance(899s);
  greet(3);
  EXPECT_FALSE(knocks(key));
  EXPECT_EQ(ground.admits(), (std::vector<std::pair<std::uint32_t, PersonKey>>{{3, key}}))
      << "back within the window: admitted again at once, on the new connection";
  ASSERT_TRUE(ground.people.contains(key));
  EXPECT_EQ(ground.people.at(key).peer, 3u);

  leave(3);
  clock.advance(900s);
  greet(4);
  EXPECT_TRUE(knocks(key)) << "the window is over: he knocks like anyone";
  EXPECT_TRUE(ground.admits().empty());
  EXPECT_FALSE(ground.people.contains(key));
}

// Someone new in the knock list is announced once, with their name; a second greeting of
// someone knocking replaces their entry unannounced, and nobody knocking is announced after
// they were turned away.
TEST_F(AdmissionOnFakes, EachNewKnockIsAnnouncedOnce) {
  const PersonKey key = beto.public_key();
  auto knock_announcements = [&] {
    std::vector<std::string> names;
    for (const auto& e : shared->take_ui_events()) {
      if (const auto* k = std::get_if<ui_event::Knock>(&e)) {
        EXPECT_EQ(k->person, key);
        names.push_back(k->name);
      }
    }
    return names;
  };
  (void)shared->take_ui_events();
  greet(2);
  ASSERT_TRUE(knocks(key));
  EXPECT_EQ(knock_announcements(), std::vector<std::string>{"Beto"});
  greet(3);
  ASSERT_TRUE(knocks(key));
  EXPECT_EQ(knock_announcements(), std::vector<std::string>{}) << "knocking again on a new connection";
  command(command::RejectPerson{.person = key});
  EXPECT_FALSE(knocks(key));
  EXPECT_EQ(knock_announcements(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vokari::testkit
