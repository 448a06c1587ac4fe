// The media server's client protocol in C++: enumeration codes the client relies on,
// presence of optional fields, and the round trip with the Go build of the same schema
// (testing/media_server/roundtrip_test.go holds the same samples).

#include "rtc_engine/proto/rarizur.pb.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

namespace rz = vokari::rarizur;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

namespace {

// Stands for an identity, a destination and a publisher sid in the samples, so the Go side must
// use the same 64 letters in all three places.
const std::string kIdentity(64, 'a');

// Builds every sample anew on each call and hands ownership to the caller. The key is also the
// file stem of the exchange with Go: "join" is written as join.cpp.bin and read from join.go.bin.
// The values are held as the base Message because the samples are of four different types. A
// sample changed here must change on the Go side too, or ReadFromGo reports a difference.
std::map<std::string, std::unique_ptr<Message>> sample_messages() {
  std::map<std::string, std::unique_ptr<Message>> out;

  auto join = std::make_unique<rz::SignalResponse>();
  auto* j = join->mutable_join();
  auto* room = j->mutable_room();
  room->set_sid("RM_1");
  room->set_name("sala");
  room->set_metadata("{}");
  // Larger than 32 bits can hold, so a side that cut the time short would fail the comparison.
  room->set_creation_time_ms(1700000000123);
  room->set_num_participants(2);
  auto* p = j->mutable_participant();
  p->set_sid("PA_1");
  p->set_identity(kIdentity);
  p->set_name("Ana");
  p->set_state(rz::ParticipantInfo::ACTIVE);
  // Of the two attributes added next, the second has an empty value: its key must still arrive,
  // since a lost entry counts as a difference.
  p->set_kind(rz::ParticipantInfo::BRIDGE);
  (*p->mutable_attributes())["a"] = "1";
  (*p->mutable_attributes())["b"] = "";
  p->set_disconnect_reason(rz::AGENT_ERROR);
  p->add_kind_details(rz::ParticipantInfo::KIND_DETAIL_5);
  p->add_capabilities(rz::CAP_1);
  p->add_capabilities(rz::CAP_2);
  p->mutable_permission()->set_can_publish(true);
  p->mutable_permission()->add_can_publish_sources(rz::SCREEN_SHARE_AUDIO);
  auto* t = p->add_tracks();
  t->set_sid("TR_1");
  t->set_type(rz::VIDEO);
  t->set_source(rz::SCREEN_SHARE);
  t->set_encryption(rz::Encryption::GCM);
  t->set_width(1280);
  t->set_height(720);
  auto* layer = t->add_layers();
  layer->set_quality(rz::HIGH);
  layer->set_width(1280);
  layer->set_height(720);
  layer->set_bitrate(1700000);
  layer->set_rid("f");
  t->add_audio_features(rz::TF_PRECONNECT_BUFFER);
  t->add_audio_features(rz::TF_STEREO);
  t->add_packet_trailer_features(rz::PTF_USER_DATA);
  auto* dt = p->add_data_tracks();
  dt->set_pub_handle(65535);
  dt->set_sid("DTR_1");
  dt->set_name("d");
  dt->set_encryption(rz::Encryption::CUSTOM);
  auto* ice = j->add_ice_servers();
  ice->add_urls("turn:x");
  ice->set_username("u");
  ice->set_credential("c");
  j->mutable_client_configuration()->set_force_relay(rz::ENABLED);
  j->mutable_server_info()->set_protocol(18);
  j->mutable_server_info()->set_version("1.2.3");
  // The length is given because the bytes begin with a NUL: built from the literal alone, the
  // string would be empty.
  j->set_sif_trailer(std::string("\x00\x01\xfe\xff", 4));
  j->set_subscriber_primary(true);
  j->set_fast_publish(true);
  out["join"] = std::move(join);

  auto add = std::make_unique<rz::SignalRequest>();
  add->set_request_id(42);
  auto* a = add->mutable_add_track();
  a->set_cid("cid");
  a->set_name("voz");
  a->set_type(rz::AUDIO);
  a->set_source(rz::MICROPHONE);
  a->set_disable_dtx(true);
  a->set_disable_red(true);
  a->set_encryption(rz::Encryption::GCM);
  a->set_stereo(true);
  auto* sc = a->add_simulcast_codecs();
  sc->set_codec("vp8");
  sc->set_cid("cid");
  auto* scl = sc->add_layers();
  scl->set_quality(rz::LOW);
  scl->set_width(320);
  out["add_track"] = std::move(add);

  auto sync = std::make_unique<rz::SignalRequest>();
  auto* s = sync->mutable_sync_state();
  s->mutable_offer()->set_type("offer");
  s->mutable_offer()->set_sdp("v=0\r\n");
  (*s->mutable_offer()->mutable_mid_to_track_id())["0"] = "TR_1";
  s->mutable_subscription()->add_track_sids("TR_2");
  s->mutable_subscription()->set_subscribe(false);
  auto* dc = s->add_data_channels();
  dc->set_label("_reliable");
  dc->set_id(100);
  dc->set_target(rz::SUBSCRIBER);
  auto* rs = s->add_datachannel_receive_states();
  rs->set_publisher_sid(kIdentity);
  // The largest unsigned 32-bit value; read as a signed number it would become -1.
  rs->set_last_seq(4294967295u);
  out["sync_state"] = std::move(sync);

  auto leave = std::make_unique<rz::SignalResponse>();
  leave->mutable_leave()->set_reason(rz::DUPLICATE_IDENTITY);
  leave->mutable_leave()->set_action(rz::LeaveRequest::RECONNECT);
  leave->mutable_leave()->set_can_reconnect(true);
  out["leave"] = std::move(leave);

  auto reconnect = std::make_unique<rz::SignalResponse>();
  reconnect->mutable_reconnect()->set_last_message_seq(77);
  out["reconnect"] = std::move(reconnect);

  auto empty_topic = std::make_unique<rz::DataPacket>();
  empty_topic->set_kind(rz::DataPacket::RELIABLE);
  empty_topic->set_sequence(3);
  empty_topic->set_participant_sid("PA_1");
  empty_topic->add_destination_identities(kIdentity);
  empty_topic->mutable_user()->set_payload("hola");
  // Setting the topic to an empty string still marks it as present. The next sample never sets it,
  // and the two must stay distinguishable after decoding.
  empty_topic->mutable_user()->set_topic("");
  out["user_empty_topic"] = std::move(empty_topic);

  auto no_topic = std::make_unique<rz::DataPacket>();
  no_topic->set_kind(rz::DataPacket::LOSSY);
  no_topic->mutable_user();
  out["user_no_topic"] = std::move(no_topic);

  auto enc = std::make_unique<rz::DataPacket>();
  enc->set_kind(rz::DataPacket::RELIABLE);
  auto* e = enc->mutable_encrypted_packet();
  e->set_encryption_type(rz::Encryption::GCM);
  e->set_iv(std::string(12, '\0'));
  e->set_key_index(255);
  e->set_encrypted_value("\x09\x08\x07");
  out["encrypted"] = std::move(enc);

  auto rpc = std::make_unique<rz::DataPacket>();
  auto* r = rpc->mutable_rpc_response();
  r->set_request_id("r1");
  r->mutable_error()->set_code(1404);
  r->mutable_error()->set_message("Unsupported RPC version");
  r->mutable_error()->set_data("");
  out["rpc_error"] = std::move(rpc);

  auto chat = std::make_unique<rz::EncryptedPacketPayload>();
  auto* c = chat->mutable_chat_message();
  c->set_id("m");
  c->set_message("¡hola!");
  c->set_timestamp(-1);
  c->set_deleted(false);
  out["chat"] = std::move(chat);
  return out;
}

// Gives an empty path when the variable is unset, and also when it is set to an empty string; both
// exchange tests then skip.
std::filesystem::path roundtrip_dir() {
  const char* dir = std::getenv("VOKARI_ROUNDTRIP_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, which decodes as a message with no fields set, so callers must check first that the file
// exists.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// These numbers travel on the wire: renumbering the schema would still compile but change what the
// client understands. EXPECT lets one run list every code that moved.
TEST(RarizurSchema, EnumerationCodesAreTheOnesTheClientReads) {
  EXPECT_EQ(rz::DataPacket::LOSSY, 0);
  EXPECT_EQ(rz::DataPacket::RELIABLE, 1);
  EXPECT_EQ(rz::AGENT_ERROR, 16);
  EXPECT_EQ(rz::RR_SWITCH_CANDIDATE, 4);
  EXPECT_EQ(rz::LeaveRequest::RECONNECT, 2);
  EXPECT_EQ(rz::ParticipantInfo::CONNECTOR, 7);
  EXPECT_EQ(rz::ParticipantInfo::BRIDGE, 8);
  EXPECT_EQ(rz::ParticipantInfo::DISCONNECTED, 3);
  EXPECT_EQ(rz::TF_PRECONNECT_BUFFER, 6);
  EXPECT_EQ(rz::PTF_USER_DATA, 2);
  EXPECT_EQ(rz::Encryption::CUSTOM, 2);
  EXPECT_EQ(rz::OFF, 3);
  EXPECT_EQ(rz::LOST, 3);
  EXPECT_EQ(rz::ENABLED, 2);
  EXPECT_EQ(rz::SCREEN_SHARE_AUDIO, 4);
  EXPECT_EQ(rz::SUBSCRIBER, 1);
}

TEST(RarizurSchema, UnknownEnumerationCodesSurviveDecoding) {
  // The client maps unknown codes itself (a reason of 42 reads as UnknownReason), so the
  // decoder must hand them over unchanged.
  rz::LeaveRequest leave;
  leave.set_reason(static_cast<rz::DisconnectReason>(42));
  leave.set_action(static_cast<rz::LeaveRequest::Action>(9));
  rz::LeaveRequest back;
  // Goes through the encoded bytes, because reading the value from the message it was set on would
  // not involve the decoder.
  ASSERT_TRUE(back.ParseFromString(leave.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.reason()), 42);
  EXPECT_EQ(static_cast<int>(back.action()), 9);
}

// Needs no Go output, so it runs without the exchange directory: each sample is encoded, decoded
// into an empty message of the same type and compared. The topic is then checked by itself.
TEST(RarizurSchema, TopicPresenceAndSamplesRoundTrip) {
  for (auto& [name, msg] : sample_messages()) {
    std::unique_ptr<Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(msg->SerializeAsString())) << name;
    EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << name;
  }
  rz::DataPacket with_empty, without;
  ASSERT_TRUE(with_empty.ParseFromString(sample_messages()["user_empty_topic"]->SerializeAsString()));
  ASSERT_TRUE(without.ParseFromString(sample_messages()["user_no_topic"]->SerializeAsString()));
  EXPECT_TRUE(with_empty.user().has_topic());
  // An unset topic also reads as an empty string, so only has_topic() tells the two packets apart.
  EXPECT_EQ(with_empty.user().topic(), "");
  EXPECT_FALSE(without.user().has_topic());
  EXPECT_EQ(without.value_case(), rz::DataPacket::kUser);
}

// First half of the exchange, to be run before the Go side, with ReadFromGo in a later run.
// Running this test again deletes the Go output as well, and ReadFromGo then stops at its
// existence check.
TEST(RarizurRoundTrip, WriteForGo) {
  const auto dir = roundtrip_dir();
  if (dir.empty()) GTEST_SKIP() << "VOKARI_ROUNDTRIP_DIR not set";
  // Removes the directory with all its content, so the variable must name one kept for this
  // exchange alone.
  std::filesystem::remove_all(dir);  // nothing of an earlier run may pass for Go's output
  std::filesystem::create_directories(dir);
  for (auto& [name, msg] : sample_messages()) {
    // The stream closes at the end of each pass, which writes out the buffered bytes. If the file
    // could not be opened, SerializeToOstream returns false and the assertion names the sample.
    std::ofstream out(dir / (name + ".cpp.bin"), std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(msg->SerializeToOstream(&out)) << name;
  }
}

TEST(RarizurRoundTrip, ReadFromGo) {
  const auto dir = roundtrip_dir();
  if (dir.empty()) GTEST_SKIP() << "VOKARI_ROUNDTRIP_DIR not set";
  for (auto& [name, want] : sample_messages()) {
    const auto path = dir / (name + ".go.bin");
    // Without this check a missing file would decode as an empty message and show up as a puzzling
    // field difference.
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    std::unique_ptr<Message> got(want->New());
    ASSERT_TRUE(got->ParseFromString(read_file(path))) << name;
    std::string diff;
    MessageDifferencer differ;
    // Must be set before Compare, which then fills diff; the string is declared first so that it
    // outlives the differ that points to it.
    differ.ReportDifferencesToString(&diff);
    EXPECT_TRUE(differ.Compare(*want, *got)) << name << ": " << diff;
  }
  rz::DataPacket with_empty, without;
  // Both names are keys of sample_messages(), so the loop above has already checked that these
  // files exist.
  ASSERT_TRUE(with_empty.ParseFromString(read_file(dir / "user_empty_topic.go.bin")));
  ASSERT_TRUE(without.ParseFromString(read_file(dir / "user_no_topic.go.bin")));
  EXPECT_TRUE(with_empty.user().has_topic());
  EXPECT_FALSE(without.user().has_topic());
}
