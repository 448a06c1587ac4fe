// Data streams: the incoming assembler and its bounds, the outgoing packets, and the two
// room tasks that route notices and publish batches.
#include <gtest/gtest.h>

#include <set>

#include "fake_engine.h"
#include "room/default_services.h"
#include "room/rpc.h"
#include "room_kit.h"
#include "rtc_engine/data_packets.h"
#include "stream_kit.h"
#include "utils/async/spawn.h"

namespace vokari::room {
namespace {

using testkit::run_to_end;
using testkit::StreamKit;

// Runs what is ready on `io` until `done` holds (or a bounded number of rounds has passed).
template <class Done>
void poll_until(boost::asio::io_context& io, Done done) {
  // poll() leaves the io_context stopped once it runs out of work, and a stopped context runs
  // nothing, so every round has to restart it first. The cap of 200 rounds lets a condition that
  // never comes true end the loop; the caller's own checks then report it.
  for (int i = 0; i < 200 && !done(); ++i) {
    io.restart();
    io.poll();
  }
}

// Asks without waiting. Calling get() on an unfinished future would block the only thread that
// runs the io_context, so tests check this first.
template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Folds value and error into one string, so a single comparison covers both outcomes and a failed
// check prints the error text.
std::string text_of(const std::expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

// Feeds the packets of an outgoing stream into an assembler, as the room task would.
void deliver(IncomingStreams& incoming, const std::vector<rarizur::DataPacket>& packets, const std::string& from) {
  // Keeps the order of the packets, because the assembler accepts a chunk only if its index is the
  // next one expected.
  for (const auto& p : packets) {
    if (p.has_stream_header()) incoming.handle_header(p.stream_header(), from);
    if (p.has_stream_chunk()) incoming.handle_chunk(p.stream_chunk(), from);
    if (p.has_stream_trailer()) incoming.handle_trailer(p.stream_trailer(), from);
  }
}

// Follows one text stream and one byte stream from the packet builders through the assembler to
// their readers. All packets are delivered before anything is read, so the readers find complete
// streams.
TEST(DataStreams, OutgoingStreamsArriveWholeWithTopicAndAttributes) {
  boost::asio::io_context io;
  StreamKit kit;
  StreamSendOptions options;
  options.topic = "notas";
  options.attributes = {{"clave", "valor"}};
  options.destination_identities = {"ana"};
  // A two-byte character right at the chunk boundary must not be split.
  std::string text(kStreamChunkSize - 1, 'a');
  // The "é" takes two bytes in UTF-8 and starts at the last byte of the first chunk's space. A cut
  // at kStreamChunkSize would fall between them, so the first chunk has to end one byte early.
  text += "é y más";
  auto packets = text_stream_packets(text, options, 1234);
  // Header, a chunk with the run of "a", a chunk with "é y más", and the trailer.
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[1].stream_chunk().content().size(), kStreamChunkSize - 1);
  for (const auto& p : packets) {
    EXPECT_EQ(p.kind(), rarizur::DataPacket::RELIABLE);
    // The destination is repeated on each packet, not just on the header, since each one is
    // published by itself.
    EXPECT_EQ(p.destination_identities_size(), 1);
  }
  const auto& header = packets[0].stream_header();
  EXPECT_EQ(header.mime_type(), "text/plain");
  // The length counts bytes and not characters: each accented letter adds two.
  EXPECT_EQ(header.total_length(), text.size());
  EXPECT_EQ(header.timestamp(), 1234);

  deliver(*kit.incoming, packets, "beto");
  auto notices = kit.take_notices();
  // One notice for the opening, one for each of the two chunks and one for the trailer.
  ASSERT_EQ(notices.size(), 4u);
  // This reference points into the notices vector, so the vector has to stay alive and unchanged
  // while the reader is used below.
  auto& opened = std::get<stream_notice::TextOpened>(notices[0]);
  EXPECT_EQ(opened.topic, "notas");
  EXPECT_EQ(opened.participant_identity, "beto");
  EXPECT_EQ(stream_attributes(opened.reader), (std::map<std::string, std::string>{{"clave", "valor"}}));
  EXPECT_EQ(std::get<stream_notice::Chunk>(notices[1]).chunk.topic, "notas");
  EXPECT_EQ(text_of(run_to_end(io, read_all(opened.reader))), text);
  // A reader gives its content once. The second attempt must be an error, since an empty text
  // would look like an empty stream.
  EXPECT_EQ(text_of(run_to_end(io, read_all(opened.reader))), "error: stream was read already");

  // Three full chunks and one of 7 bytes, which with header and trailer make the six packets
  // expected below.
  Bytes blob(3 * kStreamChunkSize + 7);
  // The product wraps at 256, giving 0, 7, 14 up to 252 and then 3, so the blob holds bytes that
  // are not valid text and must be cut by size alone.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  // The topic, attributes and destination set for the text stream stay in the options; only the
  // name is added.
  options.name = "foto.png";
  auto byte_packets = byte_stream_packets(blob, options, 0);
  EXPECT_EQ(byte_packets.size(), 6u);
  deliver(*kit.incoming, byte_packets, "beto");
  auto byte_notices = kit.take_notices();
  auto& bytes = std::get<stream_notice::ByteOpened>(byte_notices.at(0));
  EXPECT_EQ(stream_header(bytes.reader).byte_header().name(), "foto.png");
  auto read = run_to_end(io, read_all(bytes.reader));
  // Reading *read is allowed only when there is a value, so a failed read has to leave the test
  // here.
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, blob);
  // Both trailers have arrived, and a finished stream must not stay in the assembler's table,
  // where it would count against its sender.
  EXPECT_EQ(kit.incoming->open_streams(), 0u);
}

// Each part opens a stream, takes its reader while the stream is still good, breaks the stream and
// then expects the precise error from that reader.
TEST(DataStreams, BoundsAndBrokenStreamsFailWithAClearError) {
  boost::asio::io_context io;
  auto [tx, rx] = rt::make_queue<StreamNotice>();
  // A limit of ten bytes keeps the sizes below countable by eye.
  IncomingStreams incoming(10, tx);
  // Empties the notice queue and returns the reader of the last text stream that opened. Call it
  // only after a header has been handled since the previous call, because it dereferences the
  // result without checking.
  auto reader_of = [&] {
    std::optional<TextStreamReader> reader;
    // The outer optional tells whether anything was waiting, the inner one whether that was a
    // notice. Chunk and trailer notices are taken off and ignored.
    while (auto n = rx.try_take())
      if (*n)
        if (auto* t = std::get_if<stream_notice::TextOpened>(&**n)) reader = t->reader;
    return *reader;
  };
  auto read = [&](const TextStreamReader& r) { return text_of(run_to_end(io, read_all(r))); };

  // Exactly the limit is allowed; one byte more fails the stream.
  incoming.handle_header(StreamKit::header("s1", "t"), "beto");
  auto exact = reader_of();
  // 5 + 5 bytes reach the limit of 10 and no more, so both chunks are kept and the trailer ends
  // the stream normally.
  incoming.handle_chunk(StreamKit::chunk("s1", 0, "12345"), "beto");
  incoming.handle_chunk(StreamKit::chunk("s1", 1, "67890"), "beto");
  incoming.handle_trailer(StreamKit::trailer("s1"), "beto");
  EXPECT_EQ(read(exact), "1234567890");

  incoming.handle_header(StreamKit::header("s2", "t"), "beto");
  auto over = reader_of();
  // The first chunk fills the ten bytes and the second makes eleven. The stream fails at that
  // chunk, with no trailer needed.
  incoming.handle_chunk(StreamKit::chunk("s2", 0, "1234567890"), "beto");
  incoming.handle_chunk(StreamKit::chunk("s2", 1, "1"), "beto");
  EXPECT_EQ(read(over), "error: stream s2 exceeds the limit of 10 bytes");

  auto announced = StreamKit::header("s3", "t");
  // One byte over the limit is refused from the header alone, before any content arrives. The
  // opening is still announced, so that the application has a reader that can tell it why.
  announced.set_total_length(11);
  incoming.handle_header(announced, "beto");
  EXPECT_EQ(read(reader_of()), "error: stream s3 announces 11 bytes, more than the limit of 10 bytes");

  // One way to break a stream that is already open, with the error its reader must give. The
  // function receives the stream's id and may ignore it.
  struct Case {
    std::string name;
    std::function<void(const std::string& id)> break_it;
    std::string error;
  };
  const Case cases[] = {
      {"out of order", [&](const std::string& id) { incoming.handle_chunk(StreamKit::chunk(id, 1, "x"), "beto"); },
       "chunk 1 of stream o arrived out of order (expected 0)"},
      {"sender left", [&](const std::string&) { incoming.participant_gone("beto"); }, "participant disconnected"},
      {"aborted", [&](const std::string& id) { incoming.handle_trailer(StreamKit::trailer(id, "cancelado"), "beto"); },
       "stream ended by its sender: cancelado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text of the first case contains the stream id "o"; the other two errors name no
    // stream, so their case name can serve as the id.
    const std::string id = c.name == "out of order" ? "o" : c.name;
    incoming.handle_header(StreamKit::header(id, "t"), "beto");
    // The reader is taken before the break, so the error has to reach a reader that is already in
    // the application's hands.
    auto r = reader_of();
    c.break_it(id);
    EXPECT_EQ(read(r), "error: " + c.error);
  }

  // A declared length the stream does not reach.
  auto short_one = StreamKit::header("s4", "t");
  short_one.set_total_length(5);
  incoming.handle_header(short_one, "beto");
  auto r4 = reader_of();
  incoming.handle_chunk(StreamKit::chunk("s4", 0, "abc"), "beto");
  // A trailer without a reason is a normal end, so only the comparison of 3 received with 5
  // declared bytes can reveal the loss.
  incoming.handle_trailer(StreamKit::trailer("s4"), "beto");
  EXPECT_EQ(read(r4), "error: stream s4 ended after 3 of 5 bytes");

  // Open streams per sender are bounded; another sender is not affected.
  for (std::size_t i = 0; i < kMaxOpenStreamsPerSender; ++i)
    incoming.handle_header(StreamKit::header("m" + std::to_string(i), "t"), "carla");
  // Takes the sixteen openings off the queue, so that the reader fetched next can only belong to
  // the refused header.
  reader_of();
  incoming.handle_header(StreamKit::header("uno más", "t"), "carla");
  EXPECT_EQ(read(reader_of()), "error: too many open streams from carla (at most 16)");
  incoming.handle_header(StreamKit::header("otro", "t"), "dani");
  // Carla's sixteen and Dani's one, 17 in all. The refused stream takes no place, and all of
  // Beto's earlier streams have ended or failed and left the table.
  EXPECT_EQ(incoming.open_streams(), kMaxOpenStreamsPerSender + 1);

  incoming.shutdown();
  EXPECT_EQ(incoming.open_streams(), 0u);
  // After shutdown a header opens nothing; otherwise a stream could stay open with no task left to
  // end it.
  incoming.handle_header(StreamKit::header("tarde", "t"), "beto");
  EXPECT_EQ(incoming.open_streams(), 0u);
}

// The receiving path from the bytes of the data channel to the stream's reader: the
// session reads the packets with a stand-in key store that knows key 0 only, and the room
// task hands what comes out to the stream assembler. A packet sealed under key 1 is one
// this client cannot read.
class UnreadableStreamPackets : public testkit::RoomFixture {
 protected:
  // Replaces the fixture's services before connect() is called, so that the room's assembler
  // writes its notices to a queue whose receiving end the test holds.
  UnreadableStreamPackets() {
    auto [tx, rx] = rt::make_queue<StreamNotice>();
    notices_ = std::move(rx);
    DefaultServiceParts parts;
    parts.streams = std::make_shared<IncomingStreams>(kIncomingStreamLimit, std::move(tx));
    services = default_room_services(std::move(parts));
  }

  // Ana's stream of `text` as it would leave her, each packet sealed under key 0 except
  // those at `unreadable` (header 0, chunks from 1, trailer last).
  void receive(const std::string& text, bool with_length, std::set<std::size_t> unreadable) {
    // Every call builds its own session and event queue, so an unreadable packet in one call
    // leaves nothing behind in the next session.
    auto [tx, rx] = rt::make_queue<rtc_engine::SessionEvent>();
    rtc_engine::IncomingDataPackets session(
        *clock, std::move(tx), [](std::string_view, const rarizur::EncryptedPacket& e) -> std::optional<Bytes> {
          // No value means the packet could not be decrypted. For key 0 the "encrypted" bytes are
          // the serialized payload itself, so they are returned as they are.
          if (e.key_index() != 0) return std::nullopt;
          return Bytes(e.encrypted_value().begin(), e.encrypted_value().end());
        });
    StreamSendOptions options;
    options.topic = "notas";
    auto packets = text_stream_packets(text, options, 0);
    // The first packet is the header. Without its length, a trailer that comes too early cannot be
    // noticed by counting bytes.
    if (!with_length) packets.front().mutable_stream_header()->clear_total_length();
    for (std::size_t i = 0; i < packets.size(); ++i) {
      // An encrypted packet carries its content in a payload message of its own, so the stream
      // part is copied into that message and serialized below.
      rarizur::EncryptedPacketPayload payload;
      if (packets[i].has_stream_header()) *payload.mutable_stream_header() = packets[i].stream_header();
      if (packets[i].has_stream_chunk()) *payload.mutable_stream_chunk() = packets[i].stream_chunk();
      if (packets[i].has_stream_trailer()) *payload.mutable_stream_trailer() = packets[i].stream_trailer();
      rarizur::DataPacket sealed;
      sealed.set_kind(rarizur::DataPacket::RELIABLE);
      // The sender stays outside the encrypted part, so it is known even for a packet whose
      // content cannot be read.
      sealed.set_participant_identity("ana");
      auto* e = sealed.mutable_encrypted_packet();
      e->set_encryption_type(rarizur::Encryption::GCM);
      // Twelve bytes is the usual nonce length for GCM; the decryption function above does not
      // look at it.
      e->set_iv(std::string(12, '\x01'));
      e->set_key_index(unreadable.contains(i) ? 1 : 0);
      e->set_encrypted_value(payload.SerializeAsString());
      const auto bytes = sealed.SerializeAsString();
      // Unreadable packets must be accepted here too: failing to decrypt is no error of the
      // channel. ASSERT_TRUE works only in a function returning void, and on failure it leaves
      // receive() but not the test.
      ASSERT_TRUE(session
                      .on_message(rtc_engine::DataPacketKind::Reliable,
                                  ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), true)
                      .has_value());
    }
    // Events are passed to the room in the order the session produced them, which the chunk
    // indexes depend on. Those that are not meant for the engine give no value and are skipped.
    while (auto e = rx.try_take()) {
      if (!*e) break;
      if (auto forwarded = rtc_engine::forward_to_engine(std::move(**e))) send(std::move(*forwarded));
    }
  }

  // The content of the next text stream that opened, or its reader's error.
  std::string read_next() {
    // Skips the chunk and trailer notices left from the stream read before and waits until the
    // room task has handled the next header.
    for (;;) {
      auto notice = run(notices_.recv());
      if (!notice) return "no stream opened";
      if (auto* opened = std::get_if<stream_notice::TextOpened>(&*notice)) {
        auto read = run(read_all(opened->reader));
        return read ? *read : "error: " + read.error();
      }
    }
  }

  // Filled by the assembler inside the services. It lives as long as the fixture, so notices not
  // yet read carry over from one call of read_next() to the next.
  rt::QueueReceiver<StreamNotice> notices_;
};

// A chunk this client cannot read never lets its stream end as whole: also when the header
// gives no length to check the trailer against and the chunk is the last. Streams that
// open afterwards are read whole.
TEST_F(UnreadableStreamPackets, FailTheStreamInsteadOfEndingItShort) {
  // All cases share one room and one assembler, so anything a failed stream left behind would
  // disturb the streams after it.
  connect();
  // The packets are therefore 0 for the header, 1 to 3 for the chunks and 4 for the trailer.
  const std::string text(2 * kStreamChunkSize + 10, 'x');  // three chunks
  // Losing packet 3 without a length is the hardest case: chunks 0 and 1 arrive in order and the
  // trailer follows, so nothing in the readable packets shows the gap. Losing packet 2 leaves a
  // jump from chunk 0 to chunk 2.
  const struct {
    bool with_length;
    std::set<std::size_t> unreadable;
  } cases[] = {
      {false, {3}},  // the last chunk, and nothing to count the bytes against
      {false, {2}},  // a chunk in the middle
      {true, {3}},
      {true, {2, 3}},
  };
  for (const auto& c : cases) {
    // The set is ordered, so begin() is the smallest index; every case needs at least one.
    SCOPED_TRACE(::testing::Message() << "with length " << c.with_length << ", first unreadable packet "
                                      << *c.unreadable.begin());
    receive(text, c.with_length, c.unreadable);
    const auto got = read_next();
    // The wording of the error is left open, and only the size is printed, because the text is
    // more than two chunks long.
    EXPECT_TRUE(got.starts_with("error: ")) << got.size() << " bytes read as whole";
    // The same text again with every packet readable, to show that the failure stays with the one
    // stream.
    receive(text, c.with_length, {});
    EXPECT_EQ(read_next(), text);
  }
}

TEST(DataStreams, LimitComesFromTheOptionsOrIsSixteenMebibytes) {
  EXPECT_EQ(kIncomingStreamLimit, 16u * 1024 * 1024);
  RoomOptions options;
  // With the option unset, the constant applies.
  EXPECT_EQ(incoming_stream_limit(options), kIncomingStreamLimit);
  options.incoming_stream_limit = 1000;
  EXPECT_EQ(incoming_stream_limit(options), 1000u);
}

// While the room encrypts data, stream packets that arrived in clear never reach a reader.
TEST(DataStreams, PlaintextStreamPacketsAreDroppedInAnEncryptingRoom) {
  // Nothing is decrypted in this test: the handlers are told how a packet arrived and compare that
  // with the room's own setting, so any key will do.
  auto keys = media::key_provider_with_shared_key(media::default_key_provider_options(), Bytes{1, 2, 3});
  auto encrypting = e2ee_manager_new(E2eeOptions{keys, 1}, true).manager;
  auto clear_room = e2ee_manager_new(std::nullopt, false).manager;
  using rtc_engine::EncryptionType;
  struct Case {
    std::shared_ptr<E2eeManager> room;
    EncryptionType arrived;
    std::size_t notices;
  };
  // Each of the three packets makes one notice when it is let through. Chunks of unknown streams
  // are forwarded as well, so a count of 0 shows that the chunk and trailer handlers check for
  // themselves and do not rely on the header having been dropped.
  const Case cases[] = {{encrypting, EncryptionType::None, 0},
                        {encrypting, EncryptionType::Gcm, 3},
                        {clear_room, EncryptionType::None, 3}};
  for (const auto& c : cases) {
    // A new assembler for each case, because the stream id is reused and the notices are counted
    // from zero.
    StreamKit kit;
    handle_data_stream_header(*kit.incoming, *c.room, {StreamKit::header("s", "t"), "beto", c.arrived});
    handle_data_stream_chunk(*kit.incoming, *c.room, {StreamKit::chunk("s", 0, "x"), "beto", c.arrived});
    handle_data_stream_trailer(*kit.incoming, *c.room, {StreamKit::trailer("s"), "beto", c.arrived});
    EXPECT_EQ(kit.take_notices().size(), c.notices);
  }
}

// ---- the router -------------------------------------------------------------------------------

TEST(DataStreamRouter, RpcTopicsMatchExactlyAndOthersBecomeRoomEvents) {
  boost::asio::io_context io;
  auto engine = std::make_shared<testkit::FakeEngine>();
  auto listeners = std::make_shared<RoomListeners>();
  // The listener is registered before the router first runs, so no event can be missed.
  auto events = listeners->add_listener();
  auto [close_tx, close_rx] = rt::make_watch(false);
  StreamKit kit;
  auto [batch_tx, batch_rx] = rt::make_queue<StreamBatch>();
  RpcContext rpc{std::make_shared<RpcState>(), engine, batch_tx, std::make_shared<rt::ManualClock>()};
  // Spawning only schedules the router; it runs inside poll_until. The kit's notice queue moves
  // into it, so kit.take_notices() must not be used in this test.
  auto router =
      rt::spawn(io.get_executor(), route_data_stream(std::move(kit.notices), close_rx, listeners, rpc, kit.incoming));

  auto& in = *kit.incoming;
  // Streams a and b carry the RPC topics. The next three are near misses, with a suffix, a missing
  // last letter and capitals, and must be treated as ordinary topics.
  in.handle_header(StreamKit::header("a", "rz.rpc_request"), "beto");
  in.handle_header(StreamKit::header("b", "rz.rpc_response"), "beto");
  in.handle_header(StreamKit::header("c", "rz.rpc_request_x"), "beto");
  in.handle_header(StreamKit::header("d", "rz.rpc_respons"), "beto");
  in.handle_header(StreamKit::header("e", "RZ.RPC_REQUEST"), "beto");
  // The last argument makes this a byte stream. An RPC topic on a byte stream yields neither an
  // RPC task nor a room event.
  in.handle_header(StreamKit::header("f", "rz.rpc_response", {}, false), "beto");
  in.handle_header(StreamKit::header("g", "fotos", {}, false), "beto");
  in.handle_chunk(StreamKit::chunk("a", 0, "x"), "beto");            // RPC topic: dropped
  in.handle_chunk(StreamKit::chunk("desconocido", 0, "x"), "beto");  // no topic: forwarded
  in.handle_chunk(StreamKit::chunk("c", 0, "x"), "beto");
  in.handle_trailer(StreamKit::trailer("b"), "beto");  // RPC topic: dropped
  in.handle_trailer(StreamKit::trailer("g"), "beto");
  // Two tasks for a and b. Seven events: the openings of c, d, e and g, the chunks of
  // "desconocido" and c, and the trailer of g.
  poll_until(io, [&] { return engine->tasks.size() == 2u && events.size() == 7u; });

  std::vector<std::string> seen;
  while (auto e = events.try_take()) {
    if (!*e) break;
    std::visit(
        [&](const auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<E, event::TextStreamOpened> || std::is_same_v<E, event::ByteStreamOpened>)
            seen.push_back(std::string(event_name(**e)) + " " + ev.topic);
          else if constexpr (std::is_same_v<E, event::StreamChunkReceived>)
            seen.push_back("chunk " + ev.chunk.record.stream_id() + " " + ev.chunk.topic.value_or("<none>"));
          else if constexpr (std::is_same_v<E, event::StreamTrailerReceived>)
            seen.push_back("end " + ev.trailer.record.stream_id());
        },
        **e);
  }
  // The events come in the order of the calls above, since a single queue and a single task carry
  // them.
  EXPECT_EQ(seen, (std::vector<std::string>{"TextStreamOpened rz.rpc_request_x", "TextStreamOpened rz.rpc_respons",
                                            "TextStreamOpened RZ.RPC_REQUEST", "ByteStreamOpened fotos",
                                            "chunk desconocido <none>", "chunk c rz.rpc_request_x", "end g"}));
  // The two RPC text streams went to RPC tasks.
  EXPECT_EQ(engine->tasks.size(), 2u);

  // Close: the router shuts the assembler down, which fails what is still open.
  EXPECT_GT(in.open_streams(), 0u);
  // Streams a, c, d and e never got a trailer, so there is something left for the shutdown to
  // fail.
  close_tx.send(true);
  poll_until(io, [&] { return router.finished(); });
  EXPECT_TRUE(router.finished());
  EXPECT_EQ(in.open_streams(), 0u);

  // The RPC tasks run to their end: the request stream (no version attribute) is
  // acknowledged and refused; the response stream without a request id is dropped.
  engine->run_tasks();
  // Both packets answer stream a, first the acknowledgement and then the error; stream b produces
  // none.
  ASSERT_EQ(engine->packets.size(), 2u);
  EXPECT_TRUE(engine->packets[0].packet.has_rpc_ack());
  EXPECT_EQ(engine->packets[1].packet.rpc_response().error().code(), rpc_code::kUnsupportedVersion);
}

// ---- the publisher ----------------------------------------------------------------------------

// Fails the publish with the given number (1-based), accepts the others.
class FailingEngine : public testkit::FakeEngine {
 public:
  // The number is compared with the count after the packet was recorded, so 0 makes no publish
  // fail.
  explicit FailingEngine(std::size_t failing) : failing_(failing) {}
  boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket packet, DataPacketKind kind,
                                                                        bool sender_given) override {
    // Recorded before the check, so the packet that fails is in the list too.
    packets.push_back({std::move(packet), kind, sender_given});
    if (packets.size() == failing_) co_return std::unexpected(EngineError::internal("failed"));
    co_return std::expected<void, EngineError>{};
  }

 private:
  std::size_t failing_;
};

// The text "hola" makes three packets, header, chunk and trailer, and the engine refuses the
// second.
TEST(DataStreamPublisher, ABatchStopsAtItsFirstFailure) {
  boost::asio::io_context io;
  auto engine = std::make_shared<FailingEngine>(2);
  auto [close_tx, close_rx] = rt::make_watch(false);
  auto [batch_tx, batch_rx] = rt::make_queue<StreamBatch>();
  auto publisher = rt::spawn(io.get_executor(), publish_stream_packets(std::move(batch_rx), close_rx, engine));

  StreamSendOptions options;
  options.topic = "t";
  const rt::ManualClock clock;
  // The sender waits for the publisher's answer to the whole batch, so both coroutines have to
  // advance on the same io_context.
  auto sending = boost::asio::co_spawn(io, send_text_stream(batch_tx, "hola", options, clock), boost::asio::use_future);
  poll_until(io, [&] { return ready(sending); });
  // Without this check, get() would block the test for good if the answer never came.
  ASSERT_TRUE(ready(sending));
  auto outcome = sending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "internal error: failed");
  ASSERT_EQ(engine->packets.size(), 2u) << "the trailer after the failed chunk is not sent";
  EXPECT_TRUE(engine->packets[0].packet.has_stream_header());
  EXPECT_EQ(engine->packets[0].packet.stream_header().timestamp(), 1'700'000'000'000) << "stamped by the given clock";
  for (const auto& p : engine->packets) {
    EXPECT_EQ(p.kind, DataPacketKind::Reliable);
    EXPECT_FALSE(p.sender_given);
  }

  close_tx.send(true);
  poll_until(io, [&] { return publisher.finished(); });
  EXPECT_TRUE(publisher.finished());
  // The test still holds a sender, but the receiving end ended with the publisher. The call must
  // report that rather than wait for an answer nobody will give.
  auto late = boost::asio::co_spawn(io, send_text_stream(batch_tx, "tarde", options, clock), boost::asio::use_future);
  poll_until(io, [&] { return ready(late); });
  ASSERT_TRUE(ready(late));
  EXPECT_EQ(late.get().error(), "stream publisher is gone");
}

}  // namespace
}  // namespace vokari::room
