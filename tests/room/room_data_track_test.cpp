// Data tracks: the packet form, the two managers with the room's encryption providers, and
// the glue tasks that carry their outputs to the engine and the listeners.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_engine.h"
#include "room/data_tracks.h"
#include "stream_kit.h"
#include "tests/support/log_capture.h"
#include "utils/async/spawn.h"

namespace vokari::room {
namespace {

using testkit::run_to_end;
using ::vokari::testkit::LogCapture;

// Takes the UTF-8 bytes without a terminating zero, so an accented letter counts as two.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Without a key the manager gets no encryption options at all; with a key and data_encryption
// false it has a key but leaves data in clear. Each call makes its own key provider, so two
// managers have only the key's bytes in common, like two clients in a room.
std::shared_ptr<E2eeManager> manager_with(std::optional<std::string_view> key, bool data_encryption = true) {
  std::optional<E2eeOptions> options;
  if (key)
    options =
        E2eeOptions{media::key_provider_with_shared_key(media::default_key_provider_options(), bytes_of(*key)), 1};
  return e2ee_manager_new(options, data_encryption).manager;
}

// An empty needle is found in any haystack that is not empty, so callers should pass something to
// look for.
bool contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Encodes with and without encryption fields, parses every packet back and then feeds the parser
// packets with one defect each.
TEST(DataTrackPackets, FramesSplitAndParseBack) {
  // The values 0 to 99 are all different, so a lost, doubled or swapped fragment changes the
  // joined bytes.
  Bytes frame(100);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  const DataTrackEncryption enc{3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  for (auto encryption : {std::optional<DataTrackEncryption>{}, std::optional(enc)}) {
    const std::size_t max = 40;
    auto packets = encode_data_track_frame(0x1234, 0xA0B0C0D0, frame, encryption, max);
    ASSERT_TRUE(packets) << packets.error();
    // What is left for payload in each packet: the limit covers the headers too, and the
    // encryption fields are repeated in every packet.
    const std::size_t room = max - kDataTrackHeaderSize - (encryption ? kDataTrackEncryptionSize : 0);
    // Division rounded up. With 28 bytes of room, for example, 100 bytes need (100 + 27) / 28 = 4
    // packets.
    EXPECT_EQ(packets->size(), (frame.size() + room - 1) / room);
    Bytes joined;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      EXPECT_LE((*packets)[i].size(), max);
      auto p = parse_data_track_packet((*packets)[i]);
      ASSERT_TRUE(p) << p.error();
      // The bytes of handle and sequence all differ, so a writer and a reader that disagree on the
      // byte order cannot pass.
      EXPECT_EQ(p->handle, 0x1234);
      EXPECT_EQ(p->sequence, 0xA0B0C0D0u);
      // Packets come out in fragment order, which is why the payloads can simply be appended.
      EXPECT_EQ(p->fragment_index, i);
      EXPECT_EQ(p->fragment_count, packets->size());
      EXPECT_EQ(p->encryption, encryption);
      joined.insert(joined.end(), p->payload.begin(), p->payload.end());
    }
    EXPECT_EQ(joined, frame);
  }
  EXPECT_EQ(encode_data_track_frame(1, 0, {}, std::nullopt, 40)->size(), 1u) << "an empty frame is one packet";
  // A limit equal to the header leaves no room for payload, so no number of packets could carry
  // the frame.
  EXPECT_FALSE(encode_data_track_frame(1, 0, frame, std::nullopt, kDataTrackHeaderSize));
  // One byte of payload per packet turns kMaxDataTrackFragments + 1 bytes into one fragment more
  // than allowed.
  EXPECT_FALSE(
      encode_data_track_frame(1, 0, Bytes(kMaxDataTrackFragments + 1), std::nullopt, kDataTrackHeaderSize + 1));

  // The first packet of a frame split at 60 bytes. The frame has 100 bytes, so the fragment count
  // is at most 100 and its high byte is zero; the cases below depend on that.
  auto good = (*encode_data_track_frame(1, 0, frame, enc, 60))[0];
  struct Case {
    std::string name;
    Bytes packet;
  };
  // Copies the good packet and changes a single byte, so each refusal has one cause.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes p = good;
    p[at] = v;
    return p;
  };
  // The count is in bytes 10 and 11, high byte first: a zero in byte 11 makes it 0, and 0xFF in
  // byte 10 makes it at least 65280. Setting byte 9 to 200 puts the index beyond a count of at
  // most 100.
  const Case bad[] = {
      {"too short", Bytes(good.begin(), good.begin() + 11)},
      {"encryption cut", Bytes(good.begin(), good.begin() + kDataTrackHeaderSize + 5)},
      {"version", with(0, 2)},
      {"no fragments", with(11, 0)},
      {"index past count", with(9, 200)},
      {"too many fragments", with(10, 0xFF)},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_data_track_packet(c.packet)) << c.name;
}

// The media server relays a publisher's packets under the subscriber's handle.
Bytes relayed(Bytes packet, std::uint16_t sub_handle) {
  // The handle is in bytes 2 and 3, high byte first, so 9 becomes 0 and 9. The packet is taken by
  // value, which leaves the caller's copy free to be relayed again.
  packet[2] = static_cast<std::uint8_t>(sub_handle >> 8);
  packet[3] = static_cast<std::uint8_t>(sub_handle);
  return packet;
}

// Builds the server's list from handle to track sid. The receiving manager takes such a message as
// the complete list, so a handle left out of it ends its track.
rarizur::DataTrackSubscriberHandles handles(std::map<std::uint32_t, std::string> sids) {
  rarizur::DataTrackSubscriberHandles h;
  for (auto& [handle, sid] : sids) {
    auto& t = (*h.mutable_sub_handles())[handle];
    t.set_track_sid(sid);
    t.set_publisher_identity("ana");
    t.set_publisher_sid("PA_ana");
  }
  return h;
}

// The sending side of a test: a local manager and the queue where its outputs wait. Outputs have
// to be taken in the order they were made, since the helper below expects a frame at the front.
struct Publisher {
  explicit Publisher(std::shared_ptr<E2eeManager> m, std::size_t max_packet = 64) {
    auto [tx, rx] = rt::make_queue<LocalDataTrackOutput>();
    outputs = std::move(rx);
    // The identity is the one that handles() names as the publisher, so both sides speak of the
    // same participant.
    manager = std::make_shared<LocalDataTrackManager>(
        data_track_encryption_provider(m, std::make_shared<const std::string>("ana")), std::move(tx), max_packet);
  }
  // Take the publish request off the queue before the first call: std::get throws if the output at
  // the front is not a frame. The manager queues the frame during push_frame, so no event loop is
  // needed.
  std::vector<Bytes> frame_packets(std::uint16_t handle, const Bytes& frame) {
    EXPECT_TRUE(manager->push_frame(handle, frame));
    auto out = outputs.try_take();
    return std::get<local_data_track::Frame>(**out).packets;
  }
  rt::QueueReceiver<LocalDataTrackOutput> outputs;
  std::shared_ptr<LocalDataTrackManager> manager;
};

// The receiving side: a remote manager and its outputs. Packets go straight into handle_packet,
// without an engine or a task in between.
struct Subscriber {
  explicit Subscriber(std::shared_ptr<E2eeManager> m) {
    auto [tx, rx] = rt::make_queue<RemoteDataTrackOutput>();
    outputs = std::move(rx);
    manager = std::make_shared<RemoteDataTrackManager>(data_track_decryption_provider(m), std::move(tx));
  }
  // Sends a list with this one entry and returns the track it announces. A second call on the same
  // subscriber with another handle would end the first track, because the list is complete each
  // time.
  RemoteDataTrackHandle subscribe(std::uint16_t sub_handle, const std::string& sid) {
    manager->handle_subscriber_handles(handles({{sub_handle, sid}}));
    auto out = outputs.try_take();
    return std::get<remote_data_track::TrackAvailable>(**out).track;
  }
  // The frames that reached the track's reader so far.
  std::vector<Bytes> frames(const RemoteDataTrackHandle& track) {
    // Takes what is there without waiting; an empty result only means that no frame is ready now.
    std::vector<Bytes> got;
    while (auto f = try_next_data_track_frame(track)) got.push_back(std::move(*f));
    return got;
  }
  rt::QueueReceiver<RemoteDataTrackOutput> outputs;
  std::shared_ptr<RemoteDataTrackManager> manager;
};

// Both rounds have a key, so the second one shows that a key alone does not encrypt: the room's
// data setting decides.
TEST(DataTracks, FramesReachTheSubscriberEncryptedWhenTheRoomEncryptsData) {
  // 72 bytes in UTF-8, more than the publisher's packet limit of 64, so the frame is split even
  // without encryption.
  const Bytes frame = bytes_of("posición del puntero: 120, 340; un texto algo más largo que un paquete");
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    Publisher pub(manager_with("clave", encrypt));
    Subscriber sub(manager_with("clave", encrypt));
    auto handle = pub.manager->publish("puntero");
    ASSERT_TRUE(handle);
    // Reading the request also clears the queue for frame_packets() below.
    auto request = std::get<local_data_track::PublishRequest>(**pub.outputs.try_take()).request;
    EXPECT_EQ(request.pub_handle(), *handle);
    EXPECT_EQ(request.name(), "puntero");
    EXPECT_EQ(request.encryption(), encrypt ? rarizur::Encryption::GCM : rarizur::Encryption::NONE);

    auto track = sub.subscribe(9, "DTR_1");
    EXPECT_EQ(data_track_info(track).track_sid, "DTR_1");
    EXPECT_EQ(data_track_info(track).publisher_identity, "ana");
    // Two rounds send the same content twice, and the reader must get it as two frames in spite of
    // that.
    for (int i = 0; i < 2; ++i) {
      auto packets = pub.frame_packets(*handle, frame);
      ASSERT_GT(packets.size(), 1u);
      Bytes wire;
      for (const auto& p : packets) wire.insert(wire.end(), p.begin(), p.end());
      // "puntero: 120" is in bytes 14 to 25 of the frame and so falls whole into the first
      // fragment. A search of the joined packets finds it in clear and must not find it when
      // encrypted.
      EXPECT_EQ(contains(wire, bytes_of("puntero: 120")), !encrypt);
      // The handles on the two sides are independent: the publisher's own handle is replaced by 9,
      // under which this subscriber knows the track.
      for (const auto& p : packets) sub.manager->handle_packet(relayed(p, 9));
    }
    EXPECT_EQ(sub.frames(track), (std::vector<Bytes>{frame, frame}));
  }
}

TEST(DataTracks, FramesThatCannotBeTrustedAreDropped) {
  const Bytes frame = bytes_of("hola");
  Publisher encrypting(manager_with("clave"));
  Publisher plain(manager_with(std::nullopt));
  Publisher foreign(manager_with("otra clave"));
  // Each publisher hands out 1 as its first handle, which the literal in frame_packets(1, frame)
  // below relies on. The publish requests are thrown away so that the frame comes next.
  for (auto* p : {&encrypting, &plain, &foreign}) {
    ASSERT_TRUE(p->manager->publish("t"));
    p->outputs.try_take();
  }
  // The publisher is pointed to and not owned; the three objects above outlive the table.
  struct Case {
    std::string name;
    Publisher* from;
    std::shared_ptr<E2eeManager> receiving;
    std::string log;
  };
  // The three ways in which sender and receiver can disagree: only the receiver encrypts, both do
  // but with different keys, or only the sender does.
  const Case cases[] = {
      {"plaintext into an encrypting room", &plain, manager_with("clave"),
       "dropping data-track frame of DTR_1 from \"ana\": it arrived unencrypted in a room that encrypts data"},
      {"another key", &foreign, manager_with("clave"),
       "dropping data-track frame of DTR_1: the E2EE manager could not decrypt the payload"},
      {"encrypted into a clear room", &encrypting, manager_with(std::nullopt),
       "dropping encrypted data-track frame of DTR_1: this room does not decrypt data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subscriber sub(c.receiving);
    auto track = sub.subscribe(4, "DTR_1");
    // Capturing starts after the subscription, so the list holds only what handling the packets
    // logged. Comparing it whole also shows that there is just one line per dropped frame.
    LogCapture capture("room.data_track");
    for (const auto& p : c.from->frame_packets(1, frame)) sub.manager->handle_packet(relayed(p, 4));
    EXPECT_TRUE(sub.frames(track).empty());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{c.log});
  }
}

// Only one frame at a time is put together. The test gives the manager an unfinished frame, a
// newer one out of order and then leftovers of both.
TEST(DataTracks, ReassemblyKeepsTheNewestFrameAndDropsLateFragments) {
  // The header alone takes at least 12 of these 20 bytes, so a packet carries at most 8. The 21
  // bytes of the first text need three packets or more, the 14 of the second at least two.
  Publisher pub(manager_with(std::nullopt), 20);
  Subscriber sub(manager_with(std::nullopt));
  auto handle = *pub.manager->publish("t");
  // Removes the publish request, which would otherwise be where frame_packets() expects a frame.
  pub.outputs.try_take();
  auto track = sub.subscribe(1, "DTR_1");
  // Both frames are encoded before any packet is delivered, so the second has the later sequence
  // and the test is free to mix their packets.
  auto first = pub.frame_packets(handle, bytes_of("primer cuadro partido"));
  auto second = pub.frame_packets(handle, bytes_of("segundo cuadro"));
  ASSERT_GT(first.size(), 1u);
  ASSERT_GT(second.size(), 1u);
  // The first frame loses its last fragment; the second arrives in reverse; then the late one.
  for (std::size_t i = 0; i + 1 < first.size(); ++i) sub.manager->handle_packet(relayed(first[i], 1));
  // Fragments are placed by their index and not by arrival. The newer sequence also pushes out the
  // unfinished first frame.
  for (auto it = second.rbegin(); it != second.rend(); ++it) sub.manager->handle_packet(relayed(*it, 1));
  // This would have completed the first frame, but its other fragments are gone, and an older
  // frame must not come out after a newer one.
  sub.manager->handle_packet(relayed(first.back(), 1));
  // The second frame has already been given to the reader; a repeated fragment must not bring it
  // out again.
  sub.manager->handle_packet(relayed(second.front(), 1));  // a duplicate
  EXPECT_EQ(sub.frames(track), std::vector<Bytes>{bytes_of("segundo cuadro")});
  // Packets of a handle nobody subscribed to go nowhere.
  sub.manager->handle_packet(relayed(second.front(), 2));
}

TEST(DataTracks, HandlesComeAndGoWithTheServersList) {
  Subscriber sub(manager_with(std::nullopt));
  auto a = sub.subscribe(1, "DTR_a");
  // Handle 1 is known and 2 is new. 0 is no valid handle, and 70000 does not fit in 16 bits; cut
  // down, it would become 4464 and stand for some other track.
  sub.manager->handle_subscriber_handles(handles({{1, "DTR_a"}, {2, "DTR_b"}, {0, "DTR_zero"}, {70000, "DTR_big"}}));
  auto b = std::get<remote_data_track::TrackAvailable>(**sub.outputs.try_take()).track;
  EXPECT_EQ(data_track_info(b).sub_handle, 2);
  EXPECT_FALSE(sub.outputs.try_take()) << "a kept handle is not announced again; invalid handles are ignored";
  // Handle 1 is missing from this list, which is how the server says that the track is over.
  sub.manager->handle_subscriber_handles(handles({{2, "DTR_b"}}));
  EXPECT_EQ(std::get<remote_data_track::TrackGone>(**sub.outputs.try_take()).track_sid, "DTR_a");
  boost::asio::io_context io;
  // The end is an empty result. A reader left open would wait for a frame that can no longer come.
  EXPECT_FALSE(run_to_end(io, next_data_track_frame(a))) << "the reader of a gone track sees its end";

  // No handle is known for DTR_c: subscribing is a request to the server, and the handle comes
  // later in its list.
  sub.manager->set_subscribed("DTR_c", true);
  auto request = std::get<remote_data_track::ServerRequest>(**sub.outputs.try_take()).request;
  ASSERT_EQ(request.update_data_subscription().updates_size(), 1);
  EXPECT_EQ(request.update_data_subscription().updates(0).track_sid(), "DTR_c");
}

rarizur::DataTrackInfo announced(std::uint32_t pub_handle, std::string sid, std::string name = "d") {
  rarizur::DataTrackInfo info;
  info.set_pub_handle(pub_handle);
  info.set_sid(std::move(sid));
  info.set_name(std::move(name));
  return info;
}

// The participants' records say which data tracks each one publishes: the manager keeps
// that list, and a track relayed to us whose publisher stops listing it ends.
TEST(DataTracks, PublicationUpdatesListTheTracksAndEndOnesNoLongerPublished) {
  Subscriber sub(manager_with(std::nullopt));
  auto inputs = std::make_shared<DataTrackInputs>();
  // Only the remote manager is attached, since publications concern tracks of other participants.
  // The hooks reach the managers through this object.
  inputs->attach(nullptr, sub.manager);
  const auto hooks = data_track_hooks(inputs);
  // The update says what is published. It creates no tracks to read: those appear only with the
  // server's handles below.
  hooks.publications({{"ana", {announced(1, "DTR_a", "cursor"), announced(2, "DTR_b")}}, {"beto", {}}});
  sub.manager->handle_subscriber_handles(handles({{1, "DTR_a"}, {2, "DTR_b"}}));
  auto a = std::get<remote_data_track::TrackAvailable>(**sub.outputs.try_take()).track;
  auto b = std::get<remote_data_track::TrackAvailable>(**sub.outputs.try_take()).track;
  if (data_track_info(a).track_sid != "DTR_a") std::swap(a, b);  // the server's table has no order
  ASSERT_EQ(data_track_info(a).track_sid, "DTR_a");
  // Beto's empty list leaves no entry, so the result holds only participants with at least one
  // track.
  EXPECT_EQ(sub.manager->publications(), (DataTrackPublications{{"ana", {{1, "DTR_a", "cursor"}, {2, "DTR_b", "d"}}}}));

  // An update that names only Beto leaves Ana's tracks alone.
  hooks.publications({{"beto", {announced(9, "DTR_z")}}});
  // An update speaks only for the participants it names. Silence about the others must not be
  // taken as an empty list.
  EXPECT_FALSE(sub.outputs.try_take());
  EXPECT_EQ(sub.manager->publications().size(), 2u);

  // A record that is not a data track's drops the whole update, Ana's part with it.
  for (const auto& bad : {announced(0, "DTR_x"), announced(65536, "DTR_x"), announced(3, "")}) {
    // Each record has one flaw: a handle of 0, a handle one above the 16-bit maximum of 65535, or
    // no sid. Ana's empty list would end both her tracks if it were applied, so the lack of any
    // output shows that nothing of the update was used.
    hooks.publications({{"ana", {}}, {"carla", {bad}}});
    EXPECT_FALSE(sub.outputs.try_take()) << bad.DebugString();
    EXPECT_TRUE(sub.manager->publications().contains("ana"));
  }
  // The conversion gives no value at all for such an update, instead of a list without the bad
  // record.
  EXPECT_FALSE(data_track_publications_from({{"carla", {announced(70000, "DTR_x")}}}));

  // Ana no longer lists DTR_a: it ends, DTR_b goes on.
  hooks.publications({{"ana", {announced(2, "DTR_b")}}});
  EXPECT_EQ(std::get<remote_data_track::TrackGone>(**sub.outputs.try_take()).track_sid, "DTR_a");
  EXPECT_FALSE(sub.outputs.try_take());
  boost::asio::io_context io;
  EXPECT_FALSE(run_to_end(io, next_data_track_frame(a))) << "the reader of an unpublished track sees its end";
  EXPECT_FALSE(try_next_data_track_frame(b));
  // Ana's new list replaces her old one as a whole.
  EXPECT_EQ(sub.manager->publications().at("ana"), (std::vector<RemoteDataTrackPublication>{{2, "DTR_b", "d"}}));
  // The last track ends and Ana's entry goes with it. Beto's stays, although none of his tracks
  // was ever relayed here.
  hooks.publications({{"ana", {}}});
  EXPECT_EQ(std::get<remote_data_track::TrackGone>(**sub.outputs.try_take()).track_sid, "DTR_b");
  EXPECT_EQ(sub.manager->publications(), (DataTrackPublications{{"beto", {{9, "DTR_z", "d"}}}}));
}

// Follows two local tracks through publishing, the server's response and unpublishing.
TEST(DataTracks, LocalHandlesAndPublishedList) {
  Publisher pub(manager_with(std::nullopt));
  auto one = *pub.manager->publish("uno");
  auto two = *pub.manager->publish("dos");
  EXPECT_EQ(one, 1);
  EXPECT_EQ(two, 2);
  rarizur::DataTrackInfo info;
  info.set_pub_handle(two);
  info.set_sid("DTR_dos");
  // The response is matched by its handle and supplies the sid. The first track gets no response
  // and is unpublished without one.
  pub.manager->handle_publish_response(info);
  ASSERT_TRUE(pub.manager->unpublish(one));
  // Once unpublished, the handle is unknown: a second unpublish and a late frame are refused, not
  // ignored in silence.
  EXPECT_FALSE(pub.manager->unpublish(one));
  EXPECT_FALSE(pub.manager->push_frame(one, bytes_of("x")));
  auto published = pub.manager->published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].sid(), "DTR_dos");
  // The list for the sync state covers the same tracks, each wrapped in its publish response.
  auto for_sync = pub.manager->published_for_sync_state();
  ASSERT_EQ(for_sync.size(), 1u);
  EXPECT_EQ(for_sync[0].info().pub_handle(), two);
  // Handle 1 is free again, but packets still on their way under it could be taken for the new
  // track's.
  EXPECT_EQ(*pub.manager->publish("tres"), 3) << "handles are not reused at once";
}

// ---- glue tasks -------------------------------------------------------------------------------

class DataTrackEngine : public testkit::FakeEngine {
 public:
  // The publishing transport never opens in this engine, which lets the test see what the task
  // does in spite of that.
  boost::asio::awaitable<std::expected<void, EngineError>> ensure_publisher_connected() override {
    co_return std::unexpected(EngineError::connection("publisher not connected"));
  }
  // Keeps one entry per frame, with all the packets of that frame inside.
  void queue_data_track_frame(std::vector<Bytes> packets) override { frames.push_back(std::move(packets)); }
  std::vector<std::vector<Bytes>> frames;
};

TEST(DataTrackTasks, LocalOutputsReachTheEngineEvenWithoutAPublisher) {
  boost::asio::io_context io;
  auto engine = std::make_shared<DataTrackEngine>();
  auto [close_tx, close_rx] = rt::make_watch(false);
  auto [tx, rx] = rt::make_queue<LocalDataTrackOutput>();
  // With no encryption provider the frames go out in clear.
  auto manager = std::make_shared<LocalDataTrackManager>(nullptr, tx);
  LogCapture capture("room.data_track");
  auto task = rt::spawn(io.get_executor(), local_data_track_task(std::move(rx), close_rx, manager, engine));
  // These three calls queue their outputs before the task has run at all, so it finds a publish
  // request, a frame and an unpublish request in that order.
  auto handle = *manager->publish("t");
  ASSERT_TRUE(manager->push_frame(handle, bytes_of("x")));
  ASSERT_TRUE(manager->unpublish(handle));
  // The loop counts only the two requests, because frames go into a list of their own.
  for (int i = 0; i < 100 && engine->sent.size() < 2; ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(engine->sent.size(), 2u);
  EXPECT_EQ(engine->sent[0].publish_data_track().name(), "t");
  EXPECT_EQ(engine->sent[1].unpublish_data_track().pub_handle(), handle);
  // The failed connection is logged and nothing more: the frame is still handed to the engine, as
  // is the unpublish request after it.
  EXPECT_EQ(engine->frames.size(), 1u);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "Failed to open data track publish transport: connection error: publisher not connected"});

  close_tx.send(true);
  for (int i = 0; i < 100 && !task.finished(); ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_TRUE(task.finished());
  // The test still holds the manager, so the refusal comes from the task having closed it and not
  // from its destruction.
  EXPECT_FALSE(manager->publish("tarde")) << "closed with the room";
}

TEST(DataTrackTasks, RemoteOutputsBecomeRoomEventsAndRequests) {
  boost::asio::io_context io;
  auto engine = std::make_shared<testkit::FakeEngine>();
  auto listeners = std::make_shared<RoomListeners>();
  auto events = listeners->add_listener();
  auto [close_tx, close_rx] = rt::make_watch(false);
  auto [tx, rx] = rt::make_queue<RemoteDataTrackOutput>();
  // A null decryption provider is enough here, since no packet is handled.
  auto manager = std::make_shared<RemoteDataTrackManager>(nullptr, tx);
  auto task = rt::spawn(io.get_executor(), remote_data_track_task(std::move(rx), close_rx, manager, listeners, engine));
  // The three calls queue an available track, its end and a request to the server. The empty list
  // in the second call is what ends the track.
  manager->handle_subscriber_handles(handles({{5, "DTR_a"}}));
  manager->handle_subscriber_handles(handles({}));
  manager->set_subscribed("DTR_a", false);
  // The request is the last of the three outputs, so once it reaches the engine the task has
  // already dealt with the two before it.
  for (int i = 0; i < 100 && engine->sent.empty(); ++i) {
    io.restart();
    io.poll();
  }
  ASSERT_EQ(engine->sent.size(), 1u);
  EXPECT_FALSE(engine->sent[0].update_data_subscription().updates(0).subscribe());
  auto first = events.try_take();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(data_track_info(std::get<event::DataTrackHandleEvent>(**first).track).track_sid, "DTR_a");
  auto second = events.try_take();
  ASSERT_TRUE(second && *second);
  // The track is gone by now, so this event carries only its sid as text and no track to read
  // from.
  EXPECT_EQ(std::get<event::DataTrackTextEvent>(**second).text, "DTR_a");
  close_tx.send(true);
  for (int i = 0; i < 100 && !task.finished(); ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_TRUE(task.finished());
}

// The sessions' hooks only queue what arrives on the library's thread, at most the bound,
// and the remote manager sees a packet only once it is handed on from that queue.
TEST(DataTrackInputs, PacketsWaitInABoundedQueueForThePacketTask) {
  LogCapture log("room.data_track");
  auto inputs = std::make_shared<DataTrackInputs>();
  auto hooks = data_track_hooks(inputs);
  const Bytes packet = bytes_of("paquete");
  // The loop runs to the bound inclusive: 4097 packets for 4096 places. The last one is dropped,
  // which gives exactly one log line.
  for (std::size_t i = 0; i <= DataTrackInputs::kMaxWaitingPackets; ++i) hooks.packet(packet);
  EXPECT_EQ(log.count("dropping a data-track packet: 4096 are waiting already"), 1);

  auto packets = inputs->take_packets();
  ASSERT_TRUE(packets);
  // The receiving end is given out once, so a second task cannot take packets from the first and
  // break their order.
  EXPECT_FALSE(inputs->take_packets());
  std::size_t queued = 0;
  while (auto next = packets->try_take()) {
    if (!*next) break;
    EXPECT_EQ(**next, packet);
    // Also shows that packets may be handed on before the managers are attached or after they are
    // gone.
    inputs->deliver_packet(**next);  // no managers attached: dropped
    ++queued;
  }
  EXPECT_EQ(queued, DataTrackInputs::kMaxWaitingPackets);
  hooks.packet(packet);  // room again once they were handed on
  // The count is still one, so this packet was accepted: the bound is on packets waiting now and
  // not on the total received.
  EXPECT_EQ(log.count("dropping a data-track packet: 4096 are waiting already"), 1);
}

}  // namespace
}  // namespace vokari::room
