// Data between rooms on the real engine against the Go test media server: user packets,
// chat, RPC and data streams, in rooms that encrypt data and in rooms that do not. A room
// with another key reads none of it, and plaintext that the server slips into an
// encrypted room never reaches its listener.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_room_kit.h"
#include "room/data.h"
#include "room/data_streams.h"
#include "room/data_tracks.h"
#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/room.h"
#include "room/rpc.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using ::vokari::testkit::random_hex;

constexpr std::string_view kRoomKey = "clave-de-la-sala";

KeyProvider provider_with(std::string_view key) {
  const Bytes bytes(key.begin(), key.end());
  return media::key_provider_with_shared_key(media::default_key_provider_options(), bytes);
}

// A room with its RPC state, its stream tasks (routing incoming streams, publishing
// outgoing ones) and its data tracks running until `leave`.
struct Member {
  Room room;
  RoomEventReceiver events;
  std::string identity;
  std::shared_ptr<RpcState> rpc;
  StreamBatchSender streams;
  rt::WatchSender<bool> close;
  std::vector<rt::JoinHandle<void>> tasks;
  RoomDataTracks data_tracks;

  RpcContext rpc_context() const { return RpcContext{rpc, room->engine, streams, room->clock}; }
};

class RoomDataE2e : public EngineRoomTest {
 protected:
  // Joins `room_name`; with a key, the room encrypts media and data with it.
  Member join(const std::string& room_name, std::optional<std::string_view> key) {
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    if (key) options.e2ee = E2eeOptions{provider_with(*key), 1};
    rtc_engine::SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};

    auto [notice_tx, notice_rx] = rt::make_queue<StreamNotice>();
    auto incoming = std::make_shared<IncomingStreams>(incoming_stream_limit(options), std::move(notice_tx));
    auto rpc = std::make_shared<RpcState>();
    auto [batch_tx, batch_rx] = rt::make_queue<StreamBatch>();
    DefaultServiceParts parts;
    parts.rpc = rpc;
    parts.rpc_streams = batch_tx;
    parts.streams = incoming;
    if (key) {
      auto made = e2ee_manager_new(options.e2ee, true);
      parts.e2ee = made.manager;
      parts.e2ee_states = made.state_cell;
    }
    const auto e2ee = parts.e2ee;
    auto data_track_inputs = std::make_shared<DataTrackInputs>();
    env.data_tracks = data_track_hooks(data_track_inputs);
    auto deps = engine_room_deps(options, std::move(env), std::move(parts));

    const std::string identity = random_hex(64);
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    auto [close_tx, close_rx] = rt::make_watch(false);
    Member m{made->first, std::move(made->second), identity, rpc, batch_tx, std::move(close_tx), {}, {}};
    const auto executor = pool_.get_executor();
    m.tasks.push_back(rt::spawn(
        executor, route_data_stream(std::move(notice_rx), close_rx, m.room->listeners, m.rpc_context(), incoming),
        "route_data_stream"));
    m.tasks.push_back(
        rt::spawn(executor, publish_stream_packets(std::move(batch_rx), close_rx, m.room->engine), "stream_publisher"));
    m.data_tracks = start_room_data_tracks(m.room, e2ee, data_track_inputs, close_rx);
    return m;
  }

  void leave(Member& m) {
    m.close.send(true);
    for (auto& task : m.tasks) EXPECT_TRUE(block(task.join()));
    for (auto& task : m.data_tracks.tasks) EXPECT_TRUE(block(task.join()));
    ASSERT_TRUE(block(room_close(m.room)));
  }

  // Waits until `a` and `b` see each other as participants.
  void meet(Member& a, Member& b) {
    for (Member* m : {&a, &b}) {
      const auto& other = m == &a ? b.identity : a.identity;
      if (m->room.remote_participant(other)) continue;
      ASSERT_TRUE(wait_for<event::ParticipantConnected>(
          m->events, [&](const event::ParticipantConnected& e) { return e.participant.identity() == other; }));
    }
  }

  // Ana and Beto in a room of their own, which encrypts data with one key or not at all.
  std::pair<Member, Member> two(bool encrypted) {
    const std::string name = room_name + (encrypted ? "-cifrada" : "-clara");
    const auto key = encrypted ? std::optional<std::string_view>(kRoomKey) : std::nullopt;
    auto ana = join(name, key);
    auto beto = join(name, key);
    meet(ana, beto);
    return {std::move(ana), std::move(beto)};
  }

  // The data packets the server has relayed so far: {plaintext, encrypted}.
  std::pair<int, int> relayed() {
    auto state = server.get("/state");
    return {state["data"]["plaintext"].get<int>(), state["data"]["encrypted"].get<int>()};
  }
  // Waits until the server has relayed at least `encrypted` encrypted packets.
  void wait_relayed(int encrypted) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (relayed().second >= encrypted) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the server relayed only " << relayed().second << " encrypted packets";
  }

  // The packets the server dropped for `m`: lossy ones while its outbox was full, and those
  // its channel refused (-1 once the server let it go for not reading).
  int dropped_for(const Member& m) {
    const auto state = server.get("/state");
    for (const auto& room : state["rooms"])
      for (const auto& p : room["participants"])
        if (p.value("identity", "") == m.identity) return p.value("outbox_dropped", 0);
    return -1;
  }

  // Hands `to` a DTMF tone in clear from the server (a value that never travels encrypted):
  // once it arrives, everything relayed to `to` before it has been handled.
  void mark(Member& to, std::uint32_t code) {
    auto answer = server.post(
        "/inject_data",
        {{"identity", to.identity}, {"reliable", true}, {"packet", {{"sipDtmf", {{"code", code}, {"digit", "1"}}}}}});
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  }

  // The room events of `m` up to the DTMF mark `code` (which is not included).
  std::vector<RoomEvent> events_until_mark(Member& m, std::uint32_t code) {
    std::vector<RoomEvent> seen;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto next = m.events.try_take();
      if (!next) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!*next) break;
      if (auto* dtmf = std::get_if<event::SipDTMFReceived>(&**next); dtmf && dtmf->code == code) return seen;
      seen.push_back(std::move(**next));
    }
    ADD_FAILURE() << "the mark " << code << " never arrived";
    return seen;
  }

  std::string room_name = "datos-" + random_hex(8);
};

template <class E>
std::vector<E> only(const std::vector<RoomEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

rarizur::DataPacket chat_packet(std::string id, std::string text) {
  rarizur::DataPacket packet;
  packet.set_kind(rarizur::DataPacket::RELIABLE);
  ChatMessage message;
  message.id = std::move(id);
  message.message = std::move(text);
  message.timestamp = 1;
  *packet.mutable_chat_message() = to_proto(message);
  return packet;
}

// The same key: user data with its topic, a chat message and an RPC call go both ways,
// and the server relays nothing but EncryptedPacket values. Another key: nothing of it
// reaches the listener.
TEST_F(RoomDataE2e, TheSameKeyExchangesDataChatAndRpcAndAnotherKeyReadsNone) {
  ASSERT_TRUE(server.ok());
  auto ana = join(room_name, kRoomKey);
  auto beto = join(room_name, kRoomKey);
  auto carla = join(room_name, "otra-clave");
  meet(ana, beto);
  meet(ana, carla);
  meet(beto, carla);
  std::mutex calls_mutex;
  std::vector<std::string> calls;
  beto.rpc->register_method("eco", [&](RpcInvocationData call) -> boost::asio::awaitable<RpcResult> {
    {
      std::lock_guard l(calls_mutex);
      calls.push_back(call.caller_identity + ":" + call.payload);
    }
    co_return "eco de " + call.payload;
  });

  const std::string text = "hola a todos";
  ASSERT_TRUE(block(
      publish_data(ana.room.local_participant(), UserDataPacket{Bytes(text.begin(), text.end()), {}, "saludo", true})));
  ASSERT_TRUE(block(ana.room->engine->publish_data(chat_packet("c1", "un mensaje"), DataPacketKind::Reliable, false)));
  auto answer = block(perform_rpc(ana.rpc_context(), *ana.room->clock, {beto.identity, "eco", "ping", 10s}));
  ASSERT_TRUE(answer) << answer.error().code << " " << answer.error().message;
  EXPECT_EQ(*answer, "eco de ping");
  EXPECT_EQ(calls, std::vector<std::string>{ana.identity + ":ping"});

  // Beto reads the data with its topic and the chat message, from Ana.
  mark(beto, 1);
  const auto at_beto = events_until_mark(beto, 1);
  const auto data = only<event::DataReceived>(at_beto);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(*data[0].payload, text);
  EXPECT_EQ(data[0].topic, std::optional<std::string>("saludo"));
  ASSERT_TRUE(data[0].participant);
  EXPECT_EQ(data[0].participant->identity(), ana.identity);
  const auto chat = only<event::ChatMessageReceived>(at_beto);
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0].message.message, "un mensaje");

  // Carla got the data and the chat message too (both went to everybody), sealed under a
  // key she does not have: once the server has relayed them, she has nothing to show.
  wait_relayed(5);  // the data, the chat message, the call, its ack and its response
  mark(carla, 2);
  const auto at_carla = events_until_mark(carla, 2);
  EXPECT_TRUE(only<event::DataReceived>(at_carla).empty());
  EXPECT_TRUE(only<event::ChatMessageReceived>(at_carla).empty());

  const auto [plaintext, encrypted] = relayed();
  EXPECT_EQ(plaintext, 0);
  EXPECT_GE(encrypted, 5);
  const auto by_kind = server.get("/state")["data"]["by_kind"];
  EXPECT_EQ(by_kind.size(), 1u) << by_kind.dump();
  EXPECT_EQ(by_kind.value("encrypted_packet", 0), encrypted);

  leave(carla);
  leave(beto);
  leave(ana);
}

// Plaintext user data, chat and RPC that the server passes to a room that encrypts data
// are dropped before any listener or method sees them; the same in a room without
// encryption arrives.
TEST_F(RoomDataE2e, PlaintextFromTheServerNeverReachesARoomThatEncryptsData) {
  ASSERT_TRUE(server.ok());
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted room" : "plain room");
    auto [ana, beto] = two(encrypted);
    std::mutex calls_mutex;
    std::vector<std::string> calls;
    beto.rpc->register_method("eco", [&](RpcInvocationData call) -> boost::asio::awaitable<RpcResult> {
      std::lock_guard l(calls_mutex);
      calls.push_back(call.payload);
      co_return call.payload;
    });

    // As if from Ana, in clear: user data, a chat message and a call of "eco".
    const nlohmann::json packets[] = {
        {{"user", {{"payload", "aW55ZWN0YWRv"}, {"topic", "t"}}}},  // "inyectado" in base64
        {{"chatMessage", {{"id", "c9"}, {"message", "inyectado"}, {"timestamp", "1"}}}},
        {{"rpcRequest",
          {{"id", "r9"}, {"method", "eco"}, {"payload", "inyectado"}, {"responseTimeoutMs", 5000}, {"version", 1}}}},
    };
    for (const auto& packet : packets) {
      auto answer =
          server.post("/inject_data",
                      {{"identity", beto.identity}, {"from", ana.identity}, {"reliable", true}, {"packet", packet}});
      ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    }
    // A real call afterwards: once it is answered, an injected call that got through would
    // have been served before it.
    auto answer = block(perform_rpc(ana.rpc_context(), *ana.room->clock, {beto.identity, "eco", "legitimo", 10s}));
    ASSERT_TRUE(answer) << answer.error().code << " " << answer.error().message;
    mark(beto, 3);
    const auto at_beto = events_until_mark(beto, 3);
    const std::size_t expected = encrypted ? 0u : 1u;
    EXPECT_EQ(only<event::DataReceived>(at_beto).size(), expected);
    EXPECT_EQ(only<event::ChatMessageReceived>(at_beto).size(), expected);
    {
      std::lock_guard l(calls_mutex);
      std::sort(calls.begin(), calls.end());
      const std::vector<std::string> served =
          encrypted ? std::vector<std::string>{"legitimo"} : std::vector<std::string>{"inyectado", "legitimo"};
      EXPECT_EQ(calls, served);
    }
    leave(beto);
    leave(ana);
  }
}

// A text stream and a byte stream arrive whole with their topic and attributes, in a room
// that encrypts data and in one that does not; a byte stream over the 16 MiB limit is
// refused at its header with a clear error, and the room takes streams after it.
TEST_F(RoomDataE2e, StreamsArriveWholeWithTopicAndAttributesAndTheLimitRefusesALargerOne) {
  ASSERT_TRUE(server.ok());
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted room" : "plain room");
    auto [ana, beto] = two(encrypted);

    if (encrypted) {
      const Bytes too_large(kIncomingStreamLimit + 1, 0x5a);
      StreamSendOptions big;
      big.topic = "grande";
      ASSERT_TRUE(block(send_byte_stream(ana.streams, too_large, big, *ana.room->clock)));
      auto opened = wait_for<event::ByteStreamOpened>(beto.events);
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->topic, "grande");
      auto read = block(read_all(opened->reader));
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "stream " + stream_header(opened->reader).stream_id() +
                                  " announces 16777217 bytes, more than the limit of 16777216 bytes");
    }

    // Over two chunks, with characters of two bytes on the way.
    std::string text;
    while (text.size() < 2 * kStreamChunkSize) text += "año y señal, ";
    StreamSendOptions notes;
    notes.topic = "notas";
    notes.attributes = {{"autor", "ana"}, {"idioma", "es"}};
    ASSERT_TRUE(block(send_text_stream(ana.streams, text, notes, *ana.room->clock)));
    Bytes photo(40000);
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7 + 3);
    StreamSendOptions photos;
    photos.topic = "fotos";
    photos.name = "foto.bin";
    photos.attributes = {{"ancho", "200"}};
    ASSERT_TRUE(block(send_byte_stream(ana.streams, photo, photos, *ana.room->clock)));

    // In the encrypted room the refused 16 MiB still cross the server ahead of it: about
    // two seconds on a quiet machine, past twenty on two loaded cores.
    auto text_opened = wait_for<event::TextStreamOpened>(beto.events, std::chrono::milliseconds(120'000));
    ASSERT_TRUE(text_opened);
    EXPECT_EQ(text_opened->topic, "notas");
    EXPECT_EQ(text_opened->participant_identity, ana.identity);
    EXPECT_EQ(stream_attributes(text_opened->reader), notes.attributes);
    auto text_read = block(read_all(text_opened->reader));
    ASSERT_TRUE(text_read) << text_read.error()
                           << " (packets the server dropped for the receiver: " << dropped_for(beto) << ")";
    EXPECT_EQ(*text_read, text);

    auto bytes_opened = wait_for<event::ByteStreamOpened>(beto.events);
    ASSERT_TRUE(bytes_opened);
    EXPECT_EQ(bytes_opened->topic, "fotos");
    const auto& header = stream_header(bytes_opened->reader);
    EXPECT_EQ(header.byte_header().name(), "foto.bin");
    const std::map<std::string, std::string> attributes(header.attributes().begin(), header.attributes().end());
    EXPECT_EQ(attributes, photos.attributes);
    auto bytes_read = block(read_all(bytes_opened->reader));
    ASSERT_TRUE(bytes_read) << bytes_read.error()
                            << " (packets the server dropped for the receiver: " << dropped_for(beto) << ")";
    EXPECT_EQ(*bytes_read, photo);
    // The receiver reads all along, however slowly on a loaded machine: the server must
    // not have given up on it.
    EXPECT_EQ(dropped_for(beto), 0);
    if (encrypted) {
      EXPECT_EQ(relayed().first, 0);
    }
    leave(beto);
    leave(ana);
  }
}

// A published data track's frames reach the subscriber whole, a frame larger than one
// packet included; in a room that encrypts data every packet the server relays is
// encrypted, in one that does not none is.
TEST_F(RoomDataE2e, ADataTracksFramesReachASubscriberEncryptedWhenTheRoomEncryptsData) {
  ASSERT_TRUE(server.ok());
  for (const bool encrypted : {true, false}) {
    SCOPED_TRACE(encrypted ? "encrypted room" : "plain room");
    auto [ana, beto] = two(encrypted);
    const auto before = server.get("/data_tracks");

    auto handle = ana.data_tracks.local->publish("sensores");
    ASSERT_TRUE(handle) << handle.error();
    auto available = wait_for<event::DataTrackHandleEvent>(beto.events);
    ASSERT_TRUE(available);
    const auto& info = data_track_info(available->track);
    EXPECT_EQ(info.publisher_identity, ana.identity);
    // The subscriber may hear of the track before the publisher has the server's answer
    // with its sid: wait for that answer (a limit generous for a loaded machine).
    std::string published_sid;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         published_sid.empty() && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
      published_sid = ana.data_tracks.local->published().at(0).sid();
    EXPECT_EQ(info.track_sid, published_sid);

    const std::string small = "temperatura 21,5";
    Bytes large(40000);  // over two packets of 16 KiB
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 13 + 1);
    for (const Bytes& frame : {Bytes(small.begin(), small.end()), large}) {
      // The channel may lose a frame (it does not resend): push again until one arrives.
      std::optional<Bytes> got;
      for (int attempt = 0; attempt < 20 && !got; ++attempt) {
        ASSERT_TRUE(ana.data_tracks.local->push_frame(*handle, frame));
        for (auto end = std::chrono::steady_clock::now() + 250ms; !got && std::chrono::steady_clock::now() < end;) {
          got = try_next_data_track_frame(available->track);
          if (!got) std::this_thread::sleep_for(5ms);
        }
      }
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, frame);
      while (auto stale = try_next_data_track_frame(available->track)) EXPECT_EQ(*stale, frame);
    }

    const auto after = server.get("/data_tracks");
    const int sealed = after["encrypted"].get<int>() - before["encrypted"].get<int>();
    const int clear = after["plain"].get<int>() - before["plain"].get<int>();
    EXPECT_GE(sealed + clear, 4);  // one packet, then three
    EXPECT_EQ(encrypted ? clear : sealed, 0);

    // Unpublished: the subscriber hears that the track is gone, and its reader ends.
    ASSERT_TRUE(ana.data_tracks.local->unpublish(*handle));
    auto gone = wait_for<event::DataTrackTextEvent>(beto.events);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, info.track_sid);
    EXPECT_FALSE(block(next_data_track_frame(available->track), 5s));
    leave(beto);
    leave(ana);
  }
}

}  // namespace
}  // namespace vokari::room
