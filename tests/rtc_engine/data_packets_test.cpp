// Incoming data packets: de-duplication of reliable packets, routing of every value into
// its session event, decryption, and the path from a real data channel on loopback.
#include "rtc_engine/data_packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "rtc_engine/data_channels.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace vokari::rtc_engine {
namespace {

using namespace std::chrono_literals;

// on_message() takes wire bytes, so the tests build packets as protobuf messages and serialise
// them here, just as a sender would.
Bytes encode(const pb::DataPacket& p) {
  const auto s = p.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

// The payload is the sequence number in decimal, so payloads() reads back as the list of numbers
// that got through. Two identities built with the default sid share "PA_1" and are told apart by
// identity alone.
pb::DataPacket from(std::string identity, std::uint32_t sequence, std::string sid = "PA_1") {
  pb::DataPacket p;
  p.set_participant_identity(std::move(identity));
  p.set_participant_sid(std::move(sid));
  p.set_sequence(sequence);
  p.mutable_user()->set_payload(std::to_string(sequence));
  return p;
}

class Incoming : public ::testing::Test {
 protected:
  // The sender half moves into incoming_ and the fixture keeps only the receiver. The decryptor
  // passed here is default-constructed, which is how these tests run with encryption off.
  Incoming() {
    auto [tx, rx] = rt::make_queue<SessionEvent>();
    events_ = std::move(rx);
    incoming_.emplace(clock_, std::move(tx), decryptor_);
  }

  // Every event emitted so far.
  std::vector<SessionEvent> take() {
    std::vector<SessionEvent> out;
    // try_take() gives a nested optional: the outer one is empty when nothing is waiting, and an
    // empty inner one carries no event, so the loop must stop before `**e` is read.
    while (auto e = events_.try_take()) {
      if (!*e) break;
      out.push_back(std::move(**e));
    }
    return out;
  }
  // The payloads of the Data events emitted so far.
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& e : take()) {
      // std::get throws on any other alternative, so this helper suits only tests in which every
      // queued event is a Data event. It empties the queue through take(), so each call sees just
      // what came since the last one.
      auto& d = std::get<event::Data>(e);
      out.emplace_back(d.payload.begin(), d.payload.end());
    }
    return out;
  }
  // Success here means only that the message was accepted as well formed: a packet dropped as a
  // duplicate, refused in clear or unreadable still returns a value. What became of it must be
  // read from the events or the log. The ASSERT leaves this helper, not the calling test.
  void receive(const pb::DataPacket& p, DataPacketKind kind = DataPacketKind::Reliable) {
    auto bytes = encode(p);
    ASSERT_TRUE(incoming_->on_message(kind, bytes, true).has_value());
  }
  template <class E>
  E one() {
    // Takes the whole queue, so an extra event fails the count instead of leaking into the next
    // check. A value has to be returned, which rules out ASSERT here; a wrong event is recorded as
    // a failure and a default E goes back, so E must be default-constructible.
    auto all = take();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty() || !std::holds_alternative<E>(all[0])) {
      ADD_FAILURE() << "not the expected event";
      return E{};
    }
    return std::get<E>(std::move(all[0]));
  }

  rt::ManualClock clock_;
  DataDecryptor decryptor_;
  rt::QueueReceiver<SessionEvent> events_;
  // Declared last so that it is destroyed first, before the clock it was given. It is optional so
  // that a derived fixture can rebuild it with other arguments.
  std::optional<IncomingDataPackets> incoming_;
};

TEST_F(Incoming, AReliableSenderIsHeardOnlyWithStrictlyGreaterNumbers) {
  testkit::LogCapture log("rtc.data_packet");
  // Traced: 5 and 6 are heard, the second 6 is equal and dropped, 4 is lower and dropped, 7 is
  // heard. That makes three payloads and two log lines.
  for (std::uint32_t seq : {5u, 6u, 6u, 4u, 7u}) receive(from("ana", seq));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(log.count("Ignoring duplicate/out-of-order reliable data message"), 2);

  // Number 0, an empty identity and the lossy channel never meet the table.
  receive(from("bea", 0));
  receive(from("bea", 0));
  receive(from("", 3));
  receive(from("", 3));
  // 7 equals the number already recorded for "ana" and would be dropped on the reliable channel;
  // as a lossy packet it is heard.
  receive(from("ana", 7), DataPacketKind::Lossy);
  receive(from("ana", 1));  // "ana" still at 7: dropped
  EXPECT_EQ(payloads(), (std::vector<std::string>{"0", "0", "3", "3", "7"}));
  receive(from("bea", 1));  // no entry was left for "bea" by number 0
  EXPECT_EQ(payloads(), (std::vector<std::string>{"1"}));
}

TEST_F(Incoming, ASendersNumberIsForgottenThirtySecondsAfterItsLastPacket) {
  receive(from("ana", 9));
  // The manual clock moves only when told to, so the test lands exactly on the boundary, 30 s
  // after the 9, and then one second past it, without sleeping.
  clock_.advance(30s);
  receive(from("ana", 2));  // expiry equal to now: still remembered
  clock_.advance(1s);
  receive(from("ana", 2));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"9", "2"}));
}

TEST_F(Incoming, ARejoinedPeerNumbersFromOneAgainAndIsHeard) {
  // After 3 under "PA_old", a 1 under "PA_new" is heard, so numbers are kept per identity and sid
  // together. Within the new session the rule holds as before: the second 2 is dropped, leaving
  // five payloads out of six packets.
  for (std::uint32_t seq : {1u, 2u, 3u}) receive(from("ana", seq, "PA_old"));
  // The same identity in a new session: its own numbering, heard at once.
  for (std::uint32_t seq : {1u, 2u, 2u}) receive(from("ana", seq, "PA_new"));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"1", "2", "3", "1", "2"}));
}

TEST_F(Incoming, AClockGoneBackRecordsNothingButHandlesEveryPacket) {
  testkit::LogCapture log("ttl_map");
  // The wall clock is set back only after the fixture has built incoming_, so every packet arrives
  // at a time earlier than the one it started from. With nothing recorded the second 4 is not seen
  // as a duplicate, and each of the two packets logs its own warning.
  clock_.set_wall(clock_.wall_now() - 1min);
  receive(from("ana", 4));
  receive(from("ana", 4));
  EXPECT_EQ(payloads(), (std::vector<std::string>{"4", "4"}));
  EXPECT_EQ(log.count("System clock anomaly detected"), 2);
}

TEST_F(Incoming, TextAndUndecodableMessagesAreErrors) {
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
  // protobuf cannot parse it. The same bytes sent as text give the text error instead, which shows
  // that the binary flag is checked before any decoding.
  const Bytes junk{0xff, 0xff, 0xff};
  auto text = incoming_->on_message(DataPacketKind::Reliable, junk, false);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "internal error: text messages aren't supported");
  auto bad = incoming_->on_message(DataPacketKind::Reliable, junk, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "internal error: failed to decode data packet: invalid protocol buffer");
  EXPECT_TRUE(take().empty());
}

TEST_F(Incoming, TheEnvelopesSenderWinsOverTheUserPacketsOwnFields) {
  // The first four columns are the input, the last two the expected result. Sid and identity are
  // chosen separately: in the last row the envelope's "PA" is rejected and the sid comes from the
  // user packet, while the identity still comes from the envelope. A "TR_" sid is not accepted
  // from either place, and an empty identity counts as absent.
  const struct {
    const char* envelope_sid;
    const char* envelope_identity;
    const char* user_sid;
    const char* user_identity;
    std::optional<std::string> sid;
    std::optional<std::string> identity;
  } cases[] = {
      {"PA_env", "ana", "PA_inner", "mallory", "PA_env", "ana"}, {"", "", "PA_inner", "bea", "PA_inner", "bea"},
      {"", "", "TR_inner", "", std::nullopt, std::nullopt},      {"TR_env", "ana", "", "", std::nullopt, "ana"},
      {"PA", "ana", "PA_inner", "", "PA_inner", "ana"},  // too short to be a sid
  };
  for (const auto& c : cases) {
    pb::DataPacket p;
    p.set_participant_sid(c.envelope_sid);
    p.set_participant_identity(c.envelope_identity);
    p.mutable_user()->set_participant_sid(c.user_sid);
    p.mutable_user()->set_participant_identity(c.user_identity);
    receive(p, DataPacketKind::Lossy);
    auto d = one<event::Data>();
    // The wrapped ids are turned into optional strings so that an absent id compares equal to
    // nullopt and is not mistaken for an empty one.
    EXPECT_EQ(d.participant_sid ? std::optional(d.participant_sid->value) : std::nullopt, c.sid) << c.user_sid;
    EXPECT_EQ(d.participant_identity ? std::optional(d.participant_identity->value) : std::nullopt, c.identity)
        << c.user_identity;
  }
}

TEST_F(Incoming, EveryValueBecomesItsEvent) {
  // One packet serves the whole test. The value is a oneof, so each mutable_...() call for another
  // kind discards the one before, while the envelope's identity stays. No sequence is set, and
  // number 0 is never de-duplicated, so repeated reliable sends all arrive.
  pb::DataPacket p;
  p.set_participant_identity("ana");

  p.mutable_user()->set_payload("hi");
  receive(p, DataPacketKind::Lossy);
  auto no_topic = one<event::Data>();
  EXPECT_EQ(no_topic.topic, std::nullopt);
  EXPECT_EQ(no_topic.kind, DataPacketKind::Lossy);
  EXPECT_EQ(no_topic.encryption_type, EncryptionType::None);
  p.mutable_user()->set_topic("");
  receive(p);
  EXPECT_EQ(one<event::Data>().topic, std::optional<std::string>(""));  // empty is not absent

  auto* chat = p.mutable_chat_message();
  chat->set_id("m1");
  chat->set_message("hola");
  chat->set_timestamp(42);
  chat->set_deleted(false);
  receive(p);
  auto c = one<event::ChatMessage>();
  EXPECT_EQ(c.participant_identity.value, "ana");
  // Fields left unset arrive as nullopt, but `deleted`, set explicitly to false, arrives as false
  // and not as absent.
  EXPECT_EQ(c.message, (ChatMessage{"m1", "hola", 42, std::nullopt, false, std::nullopt}));

  auto* t = p.mutable_transcription();
  // The event must name the transcribed participant, "bea", and not the packet's sender, "ana".
  // The segment's start time is left unset and is expected as 0.
  t->set_transcribed_participant_identity("bea");
  t->set_track_id("TR_a");
  auto* seg = t->add_segments();
  seg->set_id("s");
  seg->set_text("buenas");
  seg->set_end_time(9);
  seg->set_final(true);
  seg->set_language("es");
  receive(p);
  auto tr = one<event::Transcription>();
  EXPECT_EQ(tr.participant_identity.value, "bea");
  EXPECT_EQ(tr.track_sid, "TR_a");
  EXPECT_EQ(tr.segments, (std::vector<TranscriptionSegment>{{"s", "buenas", 0, 9, true, "es"}}));

  p.mutable_sip_dtmf()->set_code(3);
  receive(p);
  auto dtmf = one<event::SipDTMF>();
  EXPECT_EQ(dtmf.code, 3u);
  EXPECT_EQ(dtmf.digit, std::nullopt);

  auto* req = p.mutable_rpc_request();
  req->set_id("r1");
  req->set_method("saludar");
  req->set_payload("{}");
  req->set_response_timeout_ms(7'000);
  req->set_version(1);
  receive(p);
  auto rpc = one<event::RpcRequest>();
  // The request itself names no caller; the identity comes from the envelope. The timeout travels
  // in milliseconds and compares equal to 7s through chrono's unit conversion.
  EXPECT_EQ(rpc.caller_identity, ParticipantIdentity{"ana"});
  EXPECT_EQ(rpc.method, "saludar");
  EXPECT_EQ(rpc.response_timeout, 7s);

  p.mutable_rpc_ack()->set_request_id("r1");
  receive(p);
  EXPECT_EQ(one<event::RpcAck>().request_id, "r1");

  p.mutable_stream_chunk()->set_stream_id("st");
  receive(p);
  auto chunk = one<event::DataStreamChunk>();
  EXPECT_EQ(chunk.chunk.stream_id(), "st");
  EXPECT_EQ(chunk.participant_identity, "ana");

  // Calling mutable_speaker() or mutable_metrics() is enough to select that value, even with
  // nothing filled in. These two kinds and a packet with no value at all are accepted without
  // error and produce no event.
  p.mutable_speaker();
  receive(p);
  p.mutable_metrics();
  receive(p);
  p.clear_value();
  receive(p);
  EXPECT_TRUE(take().empty());
}

TEST_F(Incoming, RpcResponsesCarryExactlyOneOfPayloadAndError) {
  // Goes through one(), so every response, even an unusable one, must yield exactly one
  // RpcResponse event.
  const auto respond = [&](auto fill) {
    pb::DataPacket p;
    auto* r = p.mutable_rpc_response();
    r->set_request_id("r9");
    fill(*r);
    receive(p);
    return one<event::RpcResponse>();
  };
  auto ok = respond([](pb::RpcResponse& r) { r.set_payload("42"); });
  EXPECT_EQ(ok.payload, "42");
  EXPECT_FALSE(ok.error.has_value());
  // An error sent by the peer passes through with its own code, 1501, unlike the 1500 made up
  // locally for the unusable responses below.
  auto failed = respond([](pb::RpcResponse& r) { r.mutable_error()->set_code(1501); });
  EXPECT_EQ(failed.error->code(), 1501u);
  // Neither response has a usable payload or error, so an error is put in its place: the request
  // id is kept, code and message are the same for both, and only `data` tells the cause. The
  // captureless lambdas convert to one function pointer type, which lets them share a list.
  for (auto [fill, data] :
       {std::pair<void (*)(pb::RpcResponse&), const char*>{[](pb::RpcResponse& r) { r.set_compressed_payload("z"); },
                                                           "Compressed RPC responses are not supported"},
        {[](pb::RpcResponse&) {}, "RPC response carried no value"}}) {
    auto r = respond(fill);
    EXPECT_EQ(r.request_id, "r9");
    EXPECT_FALSE(r.payload.has_value());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->code(), 1500u);
    EXPECT_EQ(r.error->message(), "Application error in method handler");
    EXPECT_EQ(r.error->data(), data);
  }
}

TEST_F(Incoming, AClosedEngineQueueDropsTheEventWithALogLine) {
  testkit::LogCapture log("rtc.data_packet");
  // Dropping the receiver closes the queue under the sender that incoming_ holds. receive() still
  // expects success, so a closed queue costs the event and a log line but is not an error for the
  // channel.
  events_.reset();
  receive(from("ana", 1));
  EXPECT_EQ(log.count("failed to emit incoming data packet: the engine's queue is closed"), 1);
}

// --- Encrypted packets ----------------------------------------------------------------

pb::DataPacket sealed(std::string identity, const pb::EncryptedPacketPayload& payload, int type = 1) {
  // Neither sid nor sequence is set, so sealed packets skip de-duplication unless a test numbers
  // them itself.
  pb::DataPacket p;
  p.set_participant_identity(std::move(identity));
  auto* e = p.mutable_encrypted_packet();
  // The type is an int so that values outside the enum can be sent too; the tests expect 1 to read
  // as Gcm, 2 as Custom and 7 as None.
  e->set_encryption_type(static_cast<pb::Encryption::Type>(type));
  e->set_key_index(0);
  e->set_encrypted_value("k:" + payload.SerializeAsString());  // the test's "cipher": a key prefix
  return p;
}

// The base constructor has already built an instance without decryption; this one replaces it, and
// its queue, with a pair that decrypts through the lambda.
class EncryptedIncoming : public Incoming {
 protected:
  EncryptedIncoming() {
    auto [tx, rx] = rt::make_queue<SessionEvent>();
    events_ = std::move(rx);
    incoming_.emplace(clock_, std::move(tx), [this](std::string_view identity, const pb::EncryptedPacket& e) {
      // Recorded before the key check, so asked_ lists failed attempts as well as successful ones.
      asked_.emplace_back(identity);
      if (!e.encrypted_value().starts_with("k:")) return std::optional<Bytes>();  // the wrong key
      // Skips the two bytes of "k:", which leaves exactly the serialised payload that sealed() put
      // behind them.
      return std::optional<Bytes>(Bytes(e.encrypted_value().begin() + 2, e.encrypted_value().end()));
    });
  }
  std::vector<std::string> asked_;
};

TEST_F(EncryptedIncoming, ADecryptedValueIsHandledAsItsPlainTwinWithItsEncryption) {
  pb::EncryptedPacketPayload payload;
  payload.mutable_user()->set_payload("secreto");
  receive(sealed("ana", payload));
  auto d = one<event::Data>();
  EXPECT_EQ(std::string(d.payload.begin(), d.payload.end()), "secreto");
  EXPECT_EQ(d.encryption_type, EncryptionType::Gcm);
  EXPECT_EQ(d.participant_identity, ParticipantIdentity{"ana"});

  receive(sealed("ana", payload, 7));  // an unknown type reads as no encryption
  EXPECT_EQ(one<event::Data>().encryption_type, EncryptionType::None);

  payload.mutable_stream_header()->set_stream_id("st");
  receive(sealed("ana", payload, 2));
  auto h = one<event::DataStreamHeader>();
  EXPECT_EQ(h.header.stream_id(), "st");
  EXPECT_EQ(h.encryption_type, EncryptionType::Custom);
  // The decryptor was asked once per packet, with the envelope's identity, even for the unknown
  // type 7: the type only labels the event and does not decide whether decryption is tried.
  EXPECT_EQ(asked_, (std::vector<std::string>{"ana", "ana", "ana"}));
}

// Each unreadable packet is reported with its sender: it may have been a chunk of one of
// the sender's streams, which must then fail rather than end short.
TEST_F(EncryptedIncoming, UnreadablePacketsAreDroppedWithTheirWarningsAndReported) {
  testkit::LogCapture log("rtc.data_packet");
  pb::EncryptedPacketPayload payload;
  payload.mutable_chat_message()->set_message("hola");
  auto wrong_key = sealed("bea", payload);
  wrong_key.mutable_encrypted_packet()->set_encrypted_value("x:");
  receive(wrong_key);
  // A packet without a sender still goes to the decryptor, with an empty identity, and is reported
  // under that empty name.
  auto no_sender = wrong_key;
  no_sender.clear_participant_identity();
  receive(no_sender);
  auto junk = sealed("bea", payload);
  // The prefix is right, so this one decrypts; it is the decoding of the remaining three bytes
  // that fails.
  junk.mutable_encrypted_packet()->set_encrypted_value("k:\xff\xff\xff");
  receive(junk);
  // An empty payload serialises to no bytes, so the value is just "k:". It decrypts to nothing,
  // which is a valid protobuf message with no value set, hence a reason of its own.
  receive(sealed("bea", pb::EncryptedPacketPayload{}));
  std::vector<std::string> reported;
  for (auto& e : take()) {
    auto* unreadable = std::get_if<event::UnreadableData>(&e);
    ASSERT_TRUE(unreadable) << debug_string(e);
    reported.push_back(unreadable->participant_identity + ": " + unreadable->reason);
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"bea: it does not decrypt", ": it does not decrypt",
                                                "bea: its content does not decode", "bea: it carries no value"}));
  EXPECT_EQ(log.count("Failed to decrypt data packet from bea"), 1);
  // The line for the packet without a sender ends right after "from ". If the count matched
  // substrings, the line for "bea" would be counted here too and give 2.
  EXPECT_EQ(log.count("Failed to decrypt data packet from "), 1);
  EXPECT_EQ(log.count("Failed to decode decrypted payload: invalid protocol buffer"), 1);
  EXPECT_EQ(log.count("Failed to decrypt encrypted payload"), 1);
  EXPECT_EQ(asked_, (std::vector<std::string>{"bea", "", "bea", "bea"}));
}

// While the session decrypts data, a server cannot slip a value of the encrypted kinds
// past it in clear; values that are never encrypted still pass.
TEST_F(EncryptedIncoming, ValuesThatTravelEncryptedAreRefusedInClear) {
  testkit::LogCapture log("rtc.data_packet");
  const struct {
    const char* what;
    std::function<void(pb::DataPacket&)> set;
  } refused[] = {
      {"a user packet", [](pb::DataPacket& p) { p.mutable_user()->set_payload("claro"); }},
      {"a chat message", [](pb::DataPacket& p) { p.mutable_chat_message()->set_message("claro"); }},
      {"an RPC request", [](pb::DataPacket& p) { p.mutable_rpc_request()->set_method("m"); }},
      {"an RPC acknowledgement", [](pb::DataPacket& p) { p.mutable_rpc_ack()->set_request_id("r"); }},
      {"an RPC response", [](pb::DataPacket& p) { p.mutable_rpc_response()->set_payload("claro"); }},
      {"a stream header", [](pb::DataPacket& p) { p.mutable_stream_header()->set_stream_id("s"); }},
      {"a stream chunk", [](pb::DataPacket& p) { p.mutable_stream_chunk()->set_stream_id("s"); }},
      {"a stream trailer", [](pb::DataPacket& p) { p.mutable_stream_trailer()->set_stream_id("s"); }},
  };
  for (const auto& c : refused) {
    // All eight packets carry the same sender and number 9, yet each gets its own refusal line.
    // The refusal therefore comes before de-duplication, which would otherwise have dropped the
    // second one as a duplicate.
    pb::DataPacket p = from("ana", 9);
    c.set(p);
    receive(p);
    EXPECT_TRUE(take().empty()) << c.what;
    EXPECT_EQ(log.count(std::string("dropping ") + c.what +
                        " from ana: it arrived unencrypted in a room that "
                        "encrypts data"),
              1)
        << c.what;
  }
  // The refused packets numbered 9 left no number behind: the sealed packet numbered 1 is heard.
  pb::EncryptedPacketPayload payload;
  payload.mutable_user()->set_payload("secreto");
  auto first = sealed("ana", payload);
  // This must be the sid that from() uses by default. Under another sid the packet would count as
  // a different session, and being heard would prove nothing about the refused 9s.
  first.set_participant_sid("PA_1");
  first.set_sequence(1);
  receive(first);
  EXPECT_EQ(payloads(), std::vector<std::string>{"secreto"});

  // Numbered 2 because the sealed packet has just recorded 1 for the same sender; an equal or
  // lower number would be dropped as a duplicate before its kind could matter.
  pb::DataPacket dtmf = from("ana", 2);
  dtmf.mutable_sip_dtmf()->set_code(5);
  receive(dtmf);
  EXPECT_EQ(one<event::SipDTMF>().code, 5u);
}

// With no decryptor the content is never looked at, but the sender is still named in an
// UnreadableData event, as for a packet that fails to decrypt.
TEST_F(Incoming, AnEncryptedPacketWithoutEncryptionOnIsDroppedUnreadAndReported) {
  testkit::LogCapture log("rtc.data_packet");
  pb::EncryptedPacketPayload payload;
  payload.mutable_user()->set_payload("secreto");
  receive(sealed("ana", payload));
  auto unreadable = one<event::UnreadableData>();
  EXPECT_EQ(unreadable.participant_identity, "ana");
  EXPECT_EQ(unreadable.reason, "encryption is off");
  EXPECT_EQ(log.count("Received encrypted data packet but E2EE is not enabled"), 1);
}

// --- From a real channel ----------------------------------------------------------------

TEST(IncomingOverLoopback, EachChannelsMessagesArriveWithItsKindAndReliableDuplicatesAreDropped) {
  media::testkit::LoopbackPair pair;
  auto server = create_data_channels(pair.a, true);
  auto session = create_data_channels(pair.b, true);
  ASSERT_TRUE(server && session);
  rt::ManualClock clock;
  auto [tx, rx] = rt::make_queue<SessionEvent>();
  // Shared by both channel handlers, which keep it alive for as long as they are installed. Built
  // without a decryptor, so plain packets are accepted.
  auto incoming = std::make_shared<IncomingDataPackets>(clock, std::move(tx));
  auto errors = std::make_shared<media::testkit::EventLog<std::string>>();
  for (auto [channel, kind] :
       {std::pair{session->reliable, DataPacketKind::Reliable}, std::pair{session->lossy, DataPacketKind::Lossy}}) {
    // The message does not say which channel it came by, so each handler captures its own kind.
    // The handlers go in before negotiation, so no message can arrive unheard.
    channel.set_on_message([incoming, errors, kind](const media::DataBuffer& m) {
      if (auto r = incoming->on_message(kind, m.data, m.binary); !r) errors->push(r.error().to_string());
    });
  }
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected());
  for (auto* c : {&server->reliable, &server->lossy}) {
    const auto end = std::chrono::steady_clock::now() + media::testkit::kWait;
    while (c->state() != media::DataChannelState::Open && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c->state(), media::DataChannelState::Open);
  }
  // The reliable numbers 1, 1, 2 should yield two events. The lossy packet repeats number 1 and
  // must still be heard.
  for (std::uint32_t seq : {1u, 1u, 2u}) ASSERT_TRUE(server->reliable.send(encode(from("ana", seq)), true));
  ASSERT_TRUE(server->lossy.send(encode(from("ana", 1)), true));
  ASSERT_TRUE(server->reliable.send_text("hola"));
  ASSERT_TRUE(errors->wait_for_count(1));  // the text came last on the ordered channel

  std::vector<std::pair<DataPacketKind, std::string>> got;
  const auto end = std::chrono::steady_clock::now() + media::testkit::kWait;
  // The lossy packet may still be on its way after the text error is in, so the queue is polled up
  // to a deadline. Stopping at three hides no duplicate: both reliable 1s come before the 2, so a
  // repeated one would take one of the three places.
  while (got.size() < 3 && std::chrono::steady_clock::now() < end) {
    if (auto e = rx.try_take(); e && *e) {
      auto& d = std::get<event::Data>(**e);
      got.emplace_back(d.kind, std::string(d.payload.begin(), d.payload.end()));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  std::ranges::sort(got);  // the two channels race
  EXPECT_EQ(got, (std::vector<std::pair<DataPacketKind, std::string>>{
                     {DataPacketKind::Lossy, "1"}, {DataPacketKind::Reliable, "1"}, {DataPacketKind::Reliable, "2"}}));
  EXPECT_EQ(errors->items(), std::vector<std::string>{"internal error: text messages aren't supported"});
  // `pair` and the channels are declared before `clock` and so outlive it. Taking the handlers off
  // keeps a late message from reaching the packet handler once its clock is gone.
  for (auto* c : {&session->reliable, &session->lossy}) c->set_on_message(nullptr);
}

}  // namespace
}  // namespace vokari::rtc_engine
