/*
 * Checks how room options turn into engine, signalling and encryption settings, and how data
 * packets and chat messages are built, sent and printed. The option tests are plain value checks:
 * fill in a RoomOptions, pass it to a conversion function, compare fields. The packet tests
 * inspect the protobuf messages, and one drives publish_data as a coroutine on a FakeEngine, whose
 * tasks are run by hand before the result is read. The tests share no state.
 */
#include "room/data.h"
#include "room/options.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_engine.h"

namespace vokari::room {
namespace {

TEST(RoomOptions, Defaults) {
  const RoomOptions o = room_options_default();
  EXPECT_TRUE(o.auto_subscribe);
  EXPECT_FALSE(o.adaptive_stream);
  EXPECT_FALSE(o.dynacast);
  EXPECT_TRUE(o.single_pc_mode);
  EXPECT_FALSE(o.e2ee || o.e2ee_fallback);
  EXPECT_EQ(join_attempts(o), 4u);
  EXPECT_TRUE(o.rtc_configuration.ice_servers.empty());
  EXPECT_EQ(o.rtc_configuration.continual_gathering_policy, media::ContinualGatheringPolicy::GatherContinually);
  EXPECT_EQ(o.rtc_configuration.ice_transport_type, media::IceTransportsType::All);
  EXPECT_FALSE(o.rtc_configuration.enable_sctp_snap);
  EXPECT_EQ(o.signal_connect_timeout, std::chrono::seconds(5));
  // Name and version are checked by shape, not by text. A version such as 0.10.1 passes (six
  // characters, two dots), while 0.10.10 fails on its length, so a longer version number means
  // changing this line.
  EXPECT_EQ(o.sdk_name.size(), 4u);
  EXPECT_TRUE(std::ranges::count(rtc_engine::known_sdk_names(), o.sdk_name));
  EXPECT_EQ(o.sdk_version.size(), 6u);
  EXPECT_EQ(std::ranges::count(o.sdk_version, '.'), 2);
  EXPECT_FALSE(o.incoming_stream_limit);

  RoomOptions once = o;
  // Zero retries still leaves the first attempt, so the room tries once rather than not at all.
  once.connect_retries = 0;
  EXPECT_EQ(join_attempts(once), 1u);
}

TEST(RoomOptions, EngineAndSignalOptionsCarryWhatTheRoomControls) {
  RoomOptions o;
  o.auto_subscribe = false;
  o.adaptive_stream = true;
  o.single_pc_mode = false;
  o.connect_retries = 7;
  o.other_sdks = "x";
  o.signal_connect_timeout = std::chrono::milliseconds(1500);
  o.rtc_configuration.ice_servers.push_back({{"turn:a"}, "u", "p"});
  const EngineOptions e = engine_options_from(o);
  EXPECT_EQ(e.connect_retries, 7u);
  EXPECT_FALSE(e.single_pc_mode);
  EXPECT_EQ(e.rtc_configuration.ice_servers.size(), 1u);
  const SignalOptions& s = e.signal_options;
  EXPECT_EQ(s.sdk, o.sdk_name);
  EXPECT_EQ(s.version, o.sdk_version);
  EXPECT_EQ(s.other_sdks, "x");
  EXPECT_EQ(s.connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_FALSE(s.auto_subscribe);
  EXPECT_TRUE(s.adaptive_stream);
  // The single_pc_mode option lands in two places, the engine options and the signalling options,
  // and both must follow it.
  EXPECT_FALSE(s.single_pc);
  // The signalling client's own defaults stay.
  const SignalOptions defaults;
  EXPECT_EQ(s.capabilities, defaults.capabilities);
  // Unlike the fields compared with a fresh SignalOptions, the two protocol numbers are pinned, so
  // a change to either has to be repeated here.
  EXPECT_EQ(s.protocol, 18);
  EXPECT_EQ(s.client_protocol, 2);
  EXPECT_EQ(s.reserved_flag, defaults.reserved_flag);
  EXPECT_FALSE(s.offer);
}

TEST(RoomOptions, EncryptionChoice) {
  const auto ring = std::make_shared<media::KeyRing>(media::KeyProviderOptions{});
  E2eeOptions main{KeyProvider{ring}, 1};
  // The types 1 and 2 differ so that the result shows which options were picked. The fallback
  // alone is used without data encryption; once e2ee is set it wins and turns data encryption on.
  E2eeOptions fallback{KeyProvider{nullptr}, 2};
  RoomOptions o;
  EXPECT_FALSE(choose_e2ee(o).options);
  o.e2ee_fallback = fallback;
  auto chosen = choose_e2ee(o);
  ASSERT_TRUE(chosen.options);
  EXPECT_EQ(chosen.options->encryption_type, 2);
  EXPECT_FALSE(chosen.data_encryption);
  o.e2ee = main;
  chosen = choose_e2ee(o);
  ASSERT_TRUE(chosen.options);
  EXPECT_EQ(chosen.options->key_provider.handle, ring);
  EXPECT_TRUE(chosen.data_encryption);
}

TEST(DataPackets, UserPacketFields) {
  UserDataPacket d;
  d.payload = {1, 2, 3};
  d.reliable = true;
  // Deliberately out of alphabetical order, to show that the caller's order is kept.
  d.destination_identities = {"bb", "aa"};
  rarizur::DataPacket p = build_data_packet(d);
  EXPECT_EQ(p.kind(), rarizur::DataPacket::RELIABLE);
  ASSERT_EQ(p.destination_identities_size(), 2);
  EXPECT_EQ(p.destination_identities(0), "bb");
  EXPECT_EQ(p.destination_identities(1), "aa");
  ASSERT_TRUE(p.has_user());
  EXPECT_EQ(p.user().payload(), std::string("\1\2\3", 3));
  EXPECT_FALSE(p.user().has_topic());
  // The destinations travel on the outer packet, and the list inside the user message stays empty.
  EXPECT_EQ(p.user().destination_identities_size(), 0);
  EXPECT_TRUE(p.user().participant_sid().empty() && p.participant_sid().empty() && p.participant_identity().empty());
  EXPECT_EQ(p.sequence(), 0u);

  // An empty topic is a topic: it travels, unlike an absent one.
  d.topic = "";
  d.reliable = false;
  p = build_data_packet(d);
  EXPECT_EQ(p.kind(), rarizur::DataPacket::LOSSY);
  EXPECT_TRUE(p.user().has_topic());
  rarizur::DataPacket back;
  // Going through bytes shows that the presence of an empty topic survives on the wire, not just
  // in memory.
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  EXPECT_TRUE(back.user().has_topic());
  EXPECT_TRUE(back.user().topic().empty());
}

TEST(DataPackets, PublishGoesThroughTheDataPathAndReportsItsRefusal) {
  auto engine = std::make_shared<testkit::FakeEngine>();
  rarizur::ParticipantInfo info;
  info.set_sid("PA_local");
  info.set_identity("yo");
  auto local = new_local_participant(engine, info, EncryptionType::None);
  ASSERT_TRUE(local);

  auto run = [&](UserDataPacket d) {
    // Spawning with use_future does not wait for the coroutine; run_tasks has to come before get,
    // which blocks this thread until there is a result.
    auto f = boost::asio::co_spawn(engine->io, publish_data(*local, std::move(d)), boost::asio::use_future);
    engine->run_tasks();
    return f.get();
  };
  UserDataPacket d;
  d.payload = {9};
  d.topic = "c";
  d.reliable = true;
  EXPECT_TRUE(run(d));
  ASSERT_EQ(engine->packets.size(), 1u);
  EXPECT_EQ(engine->packets[0].kind, DataPacketKind::Reliable);
  EXPECT_FALSE(engine->packets[0].sender_given);
  EXPECT_EQ(engine->packets[0].packet.user().topic(), "c");

  engine->fail_with = EngineError::internal("Failed to enqueue publish packet request: closed");
  auto refused = run(d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "engine: internal error: Failed to enqueue publish packet request: closed");
}

TEST(DataPackets, ChatMessageDebugTextAndProtocolRoundTrip) {
  ChatMessage m{"m1", "hola", 42, std::nullopt, true, std::nullopt};
  EXPECT_EQ(debug_string(m),
            "ChatMessage { id: \"m1\", message: \"hola\", timestamp: 42, edit_timestamp: None, deleted: Some(true), "
            "generated: None }");
  rarizur::ChatMessage p = to_proto(m);
  // An absent optional leaves its field unset instead of zero, which lets the way back restore
  // nullopt and compare equal.
  EXPECT_FALSE(p.has_edit_timestamp());
  EXPECT_TRUE(p.has_deleted());
  EXPECT_EQ(chat_message_from(p), m);
}

}  // namespace
}  // namespace vokari::room
