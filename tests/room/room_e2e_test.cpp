// Rooms on the real engine against the Go test media server over TLS on loopback: two
// rooms in one process meet, one sends a tone on an audio track and the other hears it,
// and closing leaves the room once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "engine_room_kit.h"
#include "room/data.h"
#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/publish.h"
#include "room/room.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"

namespace vokari::room {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;
using ::vokari::testkit::random_hex;

constexpr double kToneHz = 440;

// The variant index of event type E in RoomEvent.
template <class E, class V = RoomEvent>
struct KindOf;
template <class E, class... Ts>
struct KindOf<E, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    std::size_t i = 0;
    bool found = false;
    ((found = found || std::is_same_v<E, Ts>, i += found ? 0 : 1), ...);
    return i;
  }();
};
template <class E>
constexpr std::size_t kind = KindOf<E>::value;

using ::vokari::testkit::TonePusher;

class RoomE2e : public EngineRoomTest {
 protected:
  struct Joined {
    Room room;
    RoomEventReceiver events;
    std::string identity;
  };

  RoomDeps deps(DefaultServiceParts parts = {}) {
    rtc_engine::SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    RoomDeps d;
    d.connector = std::make_shared<EngineSessionConnector>(nullptr, std::move(env));
    d.services = default_room_services(std::move(parts));
    return d;
  }

  Joined join(const std::string& identity = random_hex(64), DefaultServiceParts parts = {}) {
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), deps(std::move(parts))));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return Joined{made->first, std::move(made->second), identity};
  }

  // The kinds (variant indices) of the events of `kinds` that arrive, in order, up to and
  // including the first of kind `last`, or up to the end of the queue when `last` is none.
  // `ended` tells whether the queue ended.
  std::vector<std::size_t> kinds_until(RoomEventReceiver& events, const std::set<std::size_t>& kinds,
                                       std::optional<std::size_t> last, bool* ended = nullptr,
                                       std::chrono::milliseconds limit = 20s) {
    std::vector<std::size_t> out;
    if (ended) *ended = false;
    for (const auto end = after(limit);;) {
      auto next = next_before(events, end);
      if (!next) break;
      if (!*next) {
        if (ended) *ended = true;
        break;
      }
      const std::size_t kind = (*next)->index();
      if (kinds.contains(kind)) out.push_back(kind);
      if (last && kind == *last) break;
    }
    return out;
  }

  // The newcomer's first two events are Connected, naming `present` (the only one there),
  // and ConnectionStateChanged{Connected}; `present` hears that the newcomer came.
  void expect_meeting(Joined& newcomer, Joined& present) {
    auto first = newcomer.events.try_take();
    auto second = newcomer.events.try_take();
    ASSERT_TRUE(first && *first && second && *second);
    auto* connected = std::get_if<event::Connected>(&**first);
    ASSERT_TRUE(connected);
    auto* state = std::get_if<event::ConnectionStateChanged>(&**second);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, ConnectionState::Connected);
    ASSERT_EQ(connected->participants_with_tracks.size(), 1u);
    EXPECT_EQ(connected->participants_with_tracks[0].first.identity(), present.identity);
    EXPECT_TRUE(wait_for<event::ParticipantConnected>(present.events, [&](const event::ParticipantConnected& e) {
      return e.participant.identity() == newcomer.identity;
    }));
  }

  std::vector<json> records_of(const std::string& identity, const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : server.records(identity))
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }
  // The number of leave requests the server received from `identity` once it has received
  // `n` (a closed room's request may still be on its way), or what it had after 20 s.
  std::size_t leaves_once(const std::string& identity, std::size_t n) {
    ::vokari::testkit::eventually([&] { return records_of(identity, "leave").size() >= n; }, 20s);
    return records_of(identity, "leave").size();
  }

  std::string room_name = "sala-" + random_hex(8);
};

TEST_F(RoomE2e, RoomsMeetHearATonePublishedByAnotherAndLeaveOnce) {
  ASSERT_TRUE(server.ok());
  auto ana = join(random_hex(64));
  ASSERT_TRUE(wait_for<event::Connected>(ana.events));
  auto beto = join(random_hex(64));

  // Beto finds Ana in the room at once; Ana learns that Beto came.
  expect_meeting(beto, ana);

  // Ana publishes a tone; Beto subscribes and hears it.
  NativeAudioSource source({}, 48000, 1, 0);
  TonePusher tone(source, kToneHz);
  auto track = create_local_audio_track("tono", source);
  auto published =
      block(publish_track(ana.room.local_participant(), track, TrackPublishOptions{}, std::nullopt, *ana.room->clock));
  ASSERT_TRUE(published) << to_string(published.error());

  // Beto hears of the publication before the subscription.
  std::optional<event::TrackSubscribed> subscribed;
  {
    std::vector<std::size_t> seen;
    for (auto end = std::chrono::steady_clock::now() + 20s; !subscribed && std::chrono::steady_clock::now() < end;) {
      auto next = beto.events.try_take();
      if (!next) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ASSERT_TRUE(*next);
      if (std::holds_alternative<event::TrackPublished>(**next)) seen.push_back(kind<event::TrackPublished>);
      if (auto* e = std::get_if<event::TrackSubscribed>(&**next)) {
        seen.push_back(kind<event::TrackSubscribed>);
        subscribed = *e;
      }
    }
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(seen, (std::vector<std::size_t>{kind<event::TrackPublished>, kind<event::TrackSubscribed>}));
  }
  EXPECT_EQ(subscribed->participant.identity(), ana.identity);
  EXPECT_EQ(subscribed->publication.sid(), published->sid());
  expect_tone(*subscribed, kToneHz);

  // Carla comes late: she finds both, Ana with her publication, and hears the tone too.
  auto carla = join();
  auto present = wait_for<event::Connected>(carla.events);
  ASSERT_TRUE(present);
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& [participant, publications] : present->participants_with_tracks) {
    auto& sids = found[participant.identity()];
    for (const auto& publication : publications) sids.push_back(publication.sid());
  }
  EXPECT_EQ(found,
            (std::map<std::string, std::vector<std::string>>{{ana.identity, {published->sid()}}, {beto.identity, {}}}));
  auto late = wait_for<event::TrackSubscribed>(carla.events);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->publication.sid(), published->sid());
  expect_tone(*late, kToneHz);

  // Ana closes: her track is unpublished, the state changes, Disconnected comes last and
  // her queue ends. Beto sees her track go, then her.
  ASSERT_TRUE(block(room_close(ana.room)));
  bool ended = false;
  EXPECT_EQ(
      kinds_until(ana.events,
                  {kind<event::LocalTrackUnpublished>, kind<event::ConnectionStateChanged>, kind<event::Disconnected>},
                  std::nullopt, &ended),
      (std::vector<std::size_t>{kind<event::LocalTrackUnpublished>, kind<event::ConnectionStateChanged>,
                                kind<event::Disconnected>}));
  EXPECT_TRUE(ended);
  EXPECT_EQ(ana.room.state(), ConnectionState::Disconnected);
  EXPECT_EQ(
      kinds_until(beto.events,
                  {kind<event::TrackUnsubscribed>, kind<event::TrackUnpublished>, kind<event::ParticipantDisconnected>},
                  kind<event::ParticipantDisconnected>),
      (std::vector<std::size_t>{kind<event::TrackUnsubscribed>, kind<event::TrackUnpublished>,
                                kind<event::ParticipantDisconnected>}));

  EXPECT_TRUE(wait_for<event::ParticipantDisconnected>(carla.events));
  ASSERT_TRUE(block(room_close(carla.room)));
  ASSERT_TRUE(block(room_close(beto.room)));
  auto disconnected = wait_for<event::Disconnected>(beto.events);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->reason, rarizur::CLIENT_INITIATED);
  EXPECT_EQ(leaves_once(ana.identity, 1), 1u);
  EXPECT_EQ(leaves_once(beto.identity, 1), 1u);
  EXPECT_EQ(leaves_once(carla.identity, 1), 1u);
  EXPECT_FALSE(block(room_close(ana.room)));
}

TEST_F(RoomE2e, ARefusedJoinIsRetriedUnlessTheTokenWasRefused) {
  ASSERT_TRUE(server.ok());
  struct Case {
    int status;
    bool connects;
    long retries_logged;
    long rejections_logged;
  };
  for (const Case& c : {Case{401, false, 0, 1}, Case{403, false, 0, 1}, Case{503, true, 1, 0}}) {
    SCOPED_TRACE(c.status);
    testkit::LogCapture log("rtc.engine");
    ASSERT_EQ(server.post("/refuse_next_join", {{"status", c.status}}).value("status", 200), 200);
    RoomOptions options;
    options.rtc_configuration = media::testkit::host_only_config();
    auto made = block(room_connect(server.url(), server.mint(room_name, random_hex(64)), std::move(options), deps()));
    EXPECT_EQ(made.has_value(), c.connects);
    if (!made) {
      EXPECT_TRUE(std::holds_alternative<RoomError::Engine>(made.error().value)) << to_string(made.error());
      EXPECT_NE(to_string(made.error()).find(std::to_string(c.status)), std::string::npos) << to_string(made.error());
    } else {
      EXPECT_TRUE(block(room_close(made->first)));
    }
    auto starting = [&](std::string_view prefix) {
      return std::ranges::count_if(log.lines(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(starting("failed to connect: "), c.retries_logged);
    EXPECT_EQ(starting("authentication rejected during connect"), c.rejections_logged);
  }
}

TEST_F(RoomE2e, UserDataWithItsTopicReachesTheOtherRoom) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(ana.events));

  struct Case {
    bool reliable;
    std::optional<std::string> topic;
    std::string text;
  };
  for (const Case& c :
       {Case{true, "saludos", "hola, Beto"}, Case{true, std::nullopt, "sin tema"}, Case{false, "lossy", "rápido"}}) {
    SCOPED_TRACE(c.text);
    UserDataPacket data;
    data.payload.assign(c.text.begin(), c.text.end());
    data.topic = c.topic;
    data.reliable = c.reliable;
    // A lossy packet may be lost even on loopback: it is sent until one arrives.
    std::optional<event::DataReceived> got;
    for (int i = 0; i < (c.reliable ? 1 : 10) && !got; ++i) {
      auto sent = block(publish_data(ana.room.local_participant(), data));
      ASSERT_TRUE(sent) << to_string(sent.error());
      got = wait_for<event::DataReceived>(beto.events, std::chrono::milliseconds(c.reliable ? 20s : 1s));
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got->payload, c.text);
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(got->kind, c.reliable ? DataPacketKind::Reliable : DataPacketKind::Lossy);
    ASSERT_TRUE(got->participant);
    EXPECT_EQ(got->participant->identity(), ana.identity);
  }
  // Beto's session remembers how far it has read Ana's reliable packets (two of them), for
  // the sync state of a resume.
  auto states = beto.room->engine->session_now()->reliable_receive_states();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].first, ana.identity);
  EXPECT_EQ(states[0].second, 2u);
  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomE2e, ARoomCallsAMethodOfTheOtherAndGetsItsAnswerOrTheRefusal) {
  ASSERT_TRUE(server.ok());
  auto ana_rpc = std::make_shared<RpcState>();
  auto beto_rpc = std::make_shared<RpcState>();
  beto_rpc->register_method("saludar", [](RpcInvocationData call) -> boost::asio::awaitable<RpcResult> {
    co_return RpcResult("hola, " + call.payload + " (" + call.caller_identity.substr(0, 4) + ")");
  });
  auto with_rpc = [](std::shared_ptr<RpcState> rpc) {
    DefaultServiceParts parts;
    parts.rpc = std::move(rpc);
    return parts;
  };
  auto ana = join(random_hex(64), with_rpc(ana_rpc));
  auto beto = join(random_hex(64), with_rpc(beto_rpc));
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(ana.events));

  RpcContext context{ana_rpc, ana.room->engine, {}, ana.room->clock};
  auto answer = block(perform_rpc(context, *ana.room->clock, {beto.identity, "saludar", "Ana"}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "hola, Ana (" + ana.identity.substr(0, 4) + ")");

  auto refused = block(perform_rpc(context, *ana.room->clock, {beto.identity, "despedir", ""}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, rpc_code::kUnsupportedMethod);
  EXPECT_EQ(ana_rpc->pending_acks() + ana_rpc->pending_responses(), 0u);

  for (auto* joined : {&ana, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
}

TEST_F(RoomE2e, TheSessionFactsDoNotWaitForAReconnectionButTheCurrentSessionDoes) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto adapter = std::dynamic_pointer_cast<EngineAdapter>(ana.room->engine);
  ASSERT_TRUE(adapter);
  auto& engine = *adapter->engine();

  // A reconnection holds the reconnect lock for writing while it waits for the room task.
  auto reconnection = block(engine.reconnect_lock.write());
  EXPECT_EQ(block(adapter->server_url(), 5s), server.url());
  EXPECT_EQ(block(adapter->single_pc_mode(), 5s), true);
  auto mid = block(adapter->track_id_for_mid("9"), 5s);
  ASSERT_TRUE(mid);
  EXPECT_FALSE(*mid);
  EXPECT_TRUE(adapter->session_now());

  auto waiting = asio::co_spawn(pool_, adapter->current_session(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  reconnection = {};
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  auto current = waiting.get();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->session->single_pc_mode());
  current = std::unexpected(EngineError::internal(""));  // lets the read hold go

  EXPECT_TRUE(block(room_close(ana.room)));
  EXPECT_EQ(block(adapter->current_session()).error().to_string(), "connection error: engine is closed");
}

TEST_F(RoomE2e, AParticipantThatLeavesAndComesBackIsSeenLeavingAndArriving) {
  ASSERT_TRUE(server.ok());
  auto ana = join();
  auto beto = join();
  ASSERT_TRUE(wait_for<event::ParticipantConnected>(ana.events));

  ASSERT_TRUE(block(room_close(ana.room)));
  EXPECT_TRUE(wait_for<event::ParticipantDisconnected>(
      beto.events, [&](const event::ParticipantDisconnected& e) { return e.participant.identity() == ana.identity; }));
  EXPECT_FALSE(beto.room.remote_participant(ana.identity));

  auto again = join(ana.identity);
  expect_meeting(again, beto);
  EXPECT_TRUE(beto.room.remote_participant(ana.identity));

  for (auto* joined : {&again, &beto}) EXPECT_TRUE(block(room_close(joined->room)));
  // One leave for each of Ana's two visits.
  EXPECT_EQ(leaves_once(ana.identity, 2), 2u);
}

}  // namespace
}  // namespace vokari::room
