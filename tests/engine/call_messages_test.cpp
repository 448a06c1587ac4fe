// The media room's addressing of people and the sealing of control messages into the
// engine's outgoing data queue.

#include <gtest/gtest.h>

#include <cctype>

#include "src/engine/media_room.h"
#include "src/engine/peer_messages.h"
#include "src/engine/room_control.h"
#include "src/proto/sealed.h"
#include "tests/engine/call_engine_fixture.h"

namespace vokari::testkit {
namespace {

TEST(MediaIdentity, OnlySixtyFourHexCharactersNameSomebody) {
  PersonKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string identity = identity_of(key);
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_EQ(identity.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key_from_identity(identity), key);

  std::string upper = identity;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(key_from_identity(upper), key) << "either case";

  for (const std::string& bad :
       std::vector<std::string>{identity.substr(0, 63), identity + "0", identity.substr(0, 62) + "g0",
                                identity.substr(0, 62) + " 0", std::string()}) {
    EXPECT_EQ(key_from_identity(bad), std::nullopt) << bad;
  }
}

class PeerMessageTest : public EngineFixture {};

TEST_F(PeerMessageTest, SealedForTheRoomAndAddressedInLowercaseHex) {
  CallEngine& e = build();
  PersonKey to{};
  to.fill(0xAB);

  // Without room keys nothing is sent, nor kept for later.
  auto [tx, rx] = rt::make_queue<DataPacketRequest>();
  send_peer_message(e, to, proto::Chat{.text = "hola"});
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_TRUE(e.data_path.waiting.empty());
  // With them but without a media room, a message waits for the room.
  proto::RoomSecret secret{};
  secret.fill(7);
  e.signalling.room_keys = proto::derive_room_keys(secret);
  send_peer_message(e, to, proto::Chat{.text = "antes"});
  EXPECT_EQ(rx.size(), 0u);
  EXPECT_EQ(e.data_path.waiting.size(), 1u);
  open_control_queue(e, tx, 1);
  ASSERT_EQ(rx.size(), 1u);
  (void)rx.try_take();

  send_peer_message(e, to, proto::Chat{.text = "hola"});
  send_peer_message(e, std::nullopt, proto::Chat{.text = "a todos"});
  ASSERT_EQ(rx.size(), 2u);
  auto first = rx.try_take();
  auto second = rx.try_take();
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->topic, "c");
  EXPECT_TRUE((*first)->reliable);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ((*first)->destinations, std::vector<std::string>{ab});
  EXPECT_TRUE((*second)->destinations.empty()) << "none means everyone";

  // The recipient opens it with the room keys; the counter rises from one message to the next.
  proto::ReplayTable replay;
  auto opened = proto::open_sealed(*e.signalling.room_keys, to, static_cast<std::uint64_t>(clock.unix_seconds()),
                                   replay, (*first)->payload);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->sender, e.identity.public_key());
  EXPECT_EQ(opened->payload, proto::RoomPayload{proto::Control{proto::Chat{.text = "hola"}}});
  auto everyone = proto::open_sealed(*e.signalling.room_keys, to, static_cast<std::uint64_t>(clock.unix_seconds()),
                                     replay, (*second)->payload);
  EXPECT_TRUE(everyone.has_value()) << "a later counter from the same sender is accepted";

  // A payload too large to seal is dropped without a word.
  send_peer_message(e, std::nullopt, proto::Chat{.text = std::string(proto::kMaxSealedPayload + 1, 'x')});
  EXPECT_EQ(rx.size(), 0u);
}

}  // namespace
}  // namespace vokari::testkit
