#pragma once
// A room on a fake engine: the connector scripts the join attempts, the test feeds engine
// events into the room's queue and reads the room's events, and the room keeps time on a
// manual clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/eventually.h"
#include "fake_engine.h"
#include "room/room.h"
#include "utils/async/clock.h"
#include "utils/async/sync.h"

namespace vokari::room::testkit {

namespace asio = boost::asio;
namespace ev = rtc_engine::event;
using rtc_engine::EngineEvent;

// The engine of a kept attempt; its server address can be held back to keep a handler busy.
class RoomEngine : public FakeEngine {
 public:
  boost::asio::awaitable<std::expected<std::string, EngineError>> server_url() override {
    if (hold_url) co_await url_gate.wait();
    co_return url;
  }
  std::atomic<bool> hold_url{false};
  rt::Notify url_gate;
};

struct Script {
  // One entry per attempt: the error of connect, of the wait for the transports, or none.
  struct Outcome {
    std::optional<rtc_engine::EngineError> connect_error;
    std::optional<rtc_engine::EngineError> wait_error;
  };
  std::deque<Outcome> outcomes;
  int connects = 0;
  int attempt_closes = 0;
};

class FakeAttempt : public EngineAttempt {
 public:
  FakeAttempt(rarizur::JoinResponse j, std::optional<rtc_engine::EngineError> wait_error, Script& script,
              std::shared_ptr<RoomEngine> engine, std::optional<rt::QueueReceiver<EngineEvent>>& events)
      : join_(std::move(j)),
        wait_error_(std::move(wait_error)),
        script_(script),
        engine_(std::move(engine)),
        events_(events) {}
  const rarizur::JoinResponse& join_response() const override { return join_; }
  boost::asio::awaitable<std::expected<void, rtc_engine::EngineError>> wait_connected() override {
    if (wait_error_) co_return std::unexpected(*wait_error_);
    co_return std::expected<void, rtc_engine::EngineError>{};
  }
  boost::asio::awaitable<void> close() override {
    ++script_.attempt_closes;
    co_return;
  }
  StartedEngine start() override { return StartedEngine{engine_, std::move(*events_)}; }

 private:
  rarizur::JoinResponse join_;
  std::optional<rtc_engine::EngineError> wait_error_;
  Script& script_;
  std::shared_ptr<RoomEngine> engine_;
  std::optional<rt::QueueReceiver<EngineEvent>>& events_;
};

class FakeConnector : public EngineConnector {
 public:
  FakeConnector(Script& script, rarizur::JoinResponse& join, std::shared_ptr<RoomEngine> engine,
                std::optional<rt::QueueReceiver<EngineEvent>>& events)
      : script_(script), join_(join), engine_(std::move(engine)), events_(events) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<EngineAttempt>, rtc_engine::EngineError>> connect(
      std::string, std::string, EngineOptions) override {
    ++script_.connects;
    Script::Outcome outcome;
    if (!script_.outcomes.empty()) {
      outcome = script_.outcomes.front();
      script_.outcomes.pop_front();
    }
    if (outcome.connect_error) co_return std::unexpected(*outcome.connect_error);
    co_return std::make_unique<FakeAttempt>(join_, outcome.wait_error, script_, engine_, events_);
  }

 private:
  Script& script_;
  rarizur::JoinResponse& join_;
  std::shared_ptr<RoomEngine> engine_;
  std::optional<rt::QueueReceiver<EngineEvent>>& events_;
};

inline rarizur::TrackInfo track_info(std::string sid, rarizur::TrackType type = rarizur::AUDIO, bool muted = false) {
  rarizur::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(type);
  t.set_name("voz");
  t.set_source(rarizur::MICROPHONE);
  t.set_muted(muted);
  return t;
}

inline rarizur::ParticipantInfo participant_info(
    std::string sid, std::string identity, rarizur::ParticipantInfo::State state = rarizur::ParticipantInfo::ACTIVE,
    std::vector<rarizur::TrackInfo> tracks = {}) {
  rarizur::ParticipantInfo p;
  p.set_sid(std::move(sid));
  p.set_identity(std::move(identity));
  p.set_state(state);
  for (auto& t : tracks) *p.add_tracks() = std::move(t);
  return p;
}

class RoomFixture : public ::testing::Test {
 protected:
  RoomFixture() {
    join.mutable_room()->set_name("sala");
    join.mutable_room()->set_sid("RM_1");
    *join.mutable_participant() = participant_info("PA_yo", "yo");
    runner_ = std::thread([this] { io_.run(); });
  }
  ~RoomFixture() override {
    if (room && !closed_) (void)run(room_close(*room));
    // The room's task handles hold strands of the context: they go before it.
    events.reset();
    room.reset();
    work_.reset();
    io_.stop();
    runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // The result may have no default value, so it travels wrapped.
    auto f = asio::co_spawn(
        io_, [a = std::move(a)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
        asio::use_future);
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return *f.get();
  }
  void run(asio::awaitable<void> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a task run to its end did not end within 60 s";
      std::abort();
    }
    f.get();
  }

  std::expected<std::pair<Room, RoomEventReceiver>, RoomError> try_connect(RoomOptions options = {}) {
    auto [tx, rx] = rt::make_queue<EngineEvent>();
    engine_events = std::move(tx);
    pending_events_.emplace(std::move(rx));
    RoomDeps deps{std::make_shared<FakeConnector>(script, join, engine, pending_events_), clock, services, nullptr};
    return run(room_connect("wss://sala.example", "token", std::move(options), std::move(deps)));
  }

  // Connects and reads the two events of the connect.
  void connect(RoomOptions options = {}) {
    auto r = try_connect(std::move(options));
    ASSERT_TRUE(r) << to_string(r.error());
    room.emplace(r->first);
    events.emplace(std::move(r->second));
    EXPECT_EQ(names(2), (std::vector<std::string>{"Connected", "ConnectionStateChanged"}));
  }

  void send(EngineEvent e) { ASSERT_TRUE(engine_events.send(std::move(e))); }

  // The next room event; empty when the queue has ended.
  std::optional<RoomEvent> next() { return run(events->recv()); }
  std::vector<std::string> names(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto e = next();
      out.emplace_back(e ? std::string(event_name(*e)) : "<end>");
    }
    return out;
  }
  // Proves that nothing was sent before: a marker event goes through the room task and
  // must be the next thing the listener reads.
  void expect_nothing_more() {
    send(ev::RefreshToken{"wss://x", "marca"});
    auto e = next();
    ASSERT_TRUE(e);
    auto* token = std::get_if<event::TokenRefreshed>(&*e);
    ASSERT_TRUE(token) << "unexpected " << event_name(*e);
    EXPECT_EQ(token->token, "marca");
  }

  std::expected<void, RoomError> close() {
    closed_ = true;
    return run(room_close(*room));
  }

  // Waits (in real time, a minute at most) until a task has armed a timer on the manual clock.
  void wait_for_timer() {
    ::vokari::testkit::eventually([&] { return clock->pending_timers() > 0; }, std::chrono::seconds(60));
    ASSERT_GT(clock->pending_timers(), 0u) << "no task armed a timer within a minute";
  }

  rarizur::JoinResponse join;
  Script script;
  RoomServices services;
  std::shared_ptr<RoomEngine> engine = std::make_shared<RoomEngine>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  rt::QueueSender<EngineEvent> engine_events;
  std::optional<Room> room;
  std::optional<RoomEventReceiver> events;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_;
  std::optional<rt::QueueReceiver<EngineEvent>> pending_events_;
  bool closed_ = false;
};

// A room fixture that also makes local tracks: the media library's factory is shared by the
// suite's tests.
class MediaRoomFixture : public RoomFixture {
 protected:
  static void SetUpTestSuite() { runtime_ = new std::shared_ptr<MediaRuntime>(media_runtime_instance()); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }

  LocalAudioTrack audio() { return create_local_audio_track("voz", NativeAudioSource({}, 48000, 1, 0)); }
  LocalVideoTrack video() { return create_local_video_track("pantalla", NativeVideoSource({1280, 720}, true)); }

  // A local publication of the room's local participant, as publishing leaves it.
  LocalTrackPublication add_local(rarizur::TrackInfo info, LocalTrack track, TrackPublishOptions options = {}) {
    auto publication = new_local_publication(info, std::move(track), std::move(options));
    EXPECT_TRUE(publication) << publication.error();
    participant_add_publication(room->local_participant(), *publication);
    return *publication;
  }

  static inline std::shared_ptr<MediaRuntime>* runtime_ = nullptr;
};

}  // namespace vokari::room::testkit
