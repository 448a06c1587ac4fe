#pragma once
// The fixture of rooms on the real engine against the Go test media server: the server,
// a pool to run the rooms' coroutines on, and waiting for one room event.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "room/default_services.h"
#include "room/engine_adapter.h"
#include "room/room.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"
#include "tests/support/tone.h"

namespace vokari::room {

// One second of the 48 kHz mono audio the tests read back.
inline constexpr std::size_t kSecond = 48000;

// What the subscribed audio track plays for up to `seconds` seconds, waiting at most
// `limit` (the first half second, the decoder's start, left out); empty for a video track.
inline std::vector<std::int16_t> listen(const event::TrackSubscribed& subscribed, std::size_t seconds,
                                        std::chrono::milliseconds limit) {
  auto* audio = std::get_if<RemoteAudioTrack>(&subscribed.track);
  if (!audio) return {};
  media::NativeAudioStream stream(audio->rtc_track(), 48000, 1, std::nullopt);
  std::vector<std::int16_t> heard;
  const std::size_t wanted = kSecond / 2 + seconds * kSecond;
  for (auto end = std::chrono::steady_clock::now() + limit;
       heard.size() < wanted && std::chrono::steady_clock::now() < end;) {
    if (auto frame = stream.wait_next(std::chrono::milliseconds(200)))
      heard.insert(heard.end(), frame->data.begin(), frame->data.end());
  }
  stream.close();
  heard.erase(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(std::min(heard.size(), kSecond / 2)));
  return heard;
}

// The subscribed track carries a tone of `hz`: a second of it, after the decoder's start,
// has its energy at `hz` rather than at hz/2, 1000 or 2500 Hz.
inline void expect_tone(const event::TrackSubscribed& subscribed, double hz) {
  ASSERT_NE(std::get_if<RemoteAudioTrack>(&subscribed.track), nullptr);
  const auto heard = listen(subscribed, 1, std::chrono::seconds(15));
  ASSERT_GE(heard.size(), kSecond);
  const double at_tone = ::vokari::testkit::energy_at(heard, hz);
  EXPECT_GT(at_tone, 20 * ::vokari::testkit::energy_at(heard, hz / 2));
  EXPECT_GT(at_tone, 20 * ::vokari::testkit::energy_at(heard, 1000));
  EXPECT_GT(at_tone, 20 * ::vokari::testkit::energy_at(heard, 2500));
}

// The short name of an event of type E in a trace; some are named only in detailed traces.
template <class E>
struct TraceName {
  const char* name;
  bool detailed_only = false;
};

template <class E>
std::optional<std::string> name_if(const RoomEvent& event, TraceName<E> n, bool detailed) {
  if (!std::holds_alternative<E>(event) || (n.detailed_only && !detailed)) return std::nullopt;
  return n.name;
}

// What a listener saw of the connection's life, one short name per event; the events
// that say nothing about it are left out. `detailed` names the subscriptions and the
// participants' activity too.
inline std::optional<std::string> trace_name(const RoomEvent& event, bool detailed = false) {
  if (const auto* e = std::get_if<event::ConnectionStateChanged>(&event)) {
    switch (e->state) {
      case ConnectionState::Disconnected: return "state Disconnected";
      case ConnectionState::Connected: return "state Connected";
      case ConnectionState::Reconnecting: return "state Reconnecting";
    }
    return "state ?";
  }
  if (const auto* e = std::get_if<event::Disconnected>(&event))
    return "Disconnected " + rarizur::DisconnectReason_Name(e->reason);
  static constexpr std::tuple names{
      TraceName<event::Reconnecting>{"Reconnecting"},
      TraceName<event::Reconnected>{"Reconnected"},
      TraceName<event::ParticipantConnected>{"ParticipantConnected"},
      TraceName<event::ParticipantDisconnected>{"ParticipantDisconnected"},
      TraceName<event::TrackPublished>{"TrackPublished"},
      TraceName<event::TrackUnpublished>{"TrackUnpublished"},
      TraceName<event::TrackUnsubscribed>{"TrackUnsubscribed"},
      TraceName<event::LocalTrackPublished>{"LocalTrackPublished"},
      TraceName<event::LocalTrackUnpublished>{"LocalTrackUnpublished"},
      TraceName<event::LocalTrackRepublished>{"LocalTrackRepublished"},
      TraceName<event::ParticipantActive>{"ParticipantActive", true},
      TraceName<event::TrackSubscribed>{"TrackSubscribed", true},
      TraceName<event::TrackSubscriptionFailed>{"TrackSubscriptionFailed", true},
  };
  std::optional<std::string> out;
  std::apply([&](const auto&... n) { ((out = out ? out : name_if(event, n, detailed)), ...); }, names);
  return out;
}

class EngineRoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    pool_.stop();
    pool_.join();
  }

  // Runs `a` on the pool and returns its result (wrapped: results need not be
  // default-constructible).
  template <class T>
  T block(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = boost::asio::co_spawn(
        pool_,
        [a = std::move(a)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(a); },
        boost::asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no result in time");
    return *f.get();
  }

  using Deadline = std::chrono::steady_clock::time_point;
  static Deadline after(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

  // The next event that comes before `end`: none when the time ran out first, an empty one
  // when the room's queue ended.
  static std::optional<std::optional<RoomEvent>> next_before(RoomEventReceiver& events, Deadline end) {
    while (std::chrono::steady_clock::now() < end) {
      if (auto next = events.try_take()) return next;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // The first event of type E that `pred` accepts, within `limit`; the others are skipped.
  template <class E, class Pred>
  std::optional<E> wait_for(RoomEventReceiver& events, Pred pred,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (const auto end = after(limit);;) {
      auto next = next_before(events, end);
      if (!next || !*next) return std::nullopt;  // no time left, or the room's queue ended
      if (auto* e = std::get_if<E>(&**next); e && pred(*e)) return *e;
    }
  }
  template <class E>
  std::optional<E> wait_for(RoomEventReceiver& events, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_for<E>(
        events, [](const E&) { return true; }, limit);
  }

  // Every event up to and including the first of type E that `pred` accepts (within
  // `limit`); empty when none came, or the queue ended first.
  template <class E, class Pred>
  std::vector<RoomEvent> take_until(RoomEventReceiver& events, Pred pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<RoomEvent> out;
    for (const auto end = after(limit);;) {
      auto next = next_before(events, end);
      if (!next || !*next) return {};
      out.push_back(std::move(**next));
      if (auto* e = std::get_if<E>(&out.back()); e && pred(*e)) return out;
    }
  }
  template <class E>
  std::vector<RoomEvent> take_until(RoomEventReceiver& events,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return take_until<E>(
        events, [](const E&) { return true; }, limit);
  }

  // The trace names of the events up to and including the first named `last`, or up to
  // the end of the queue when `last` is empty; `ended` tells whether the queue ended.
  std::vector<std::string> trace_until(RoomEventReceiver& events, std::string_view last, bool* ended = nullptr,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                                       bool detailed = false) {
    std::vector<std::string> out;
    if (ended) *ended = false;
    for (const auto end = after(limit);;) {
      auto next = next_before(events, end);
      if (!next) break;
      if (!*next) {
        if (ended) *ended = true;
        break;
      }
      auto name = trace_name(**next, detailed);
      if (!name) continue;
      out.push_back(*name);
      if (*name == last) break;
    }
    return out;
  }

  struct JoinedRoom {
    Room room;
    RoomEventReceiver events;
    std::string identity;
  };

  // `identity` joins `room_name` on the real engine with the default services; `clock`
  // (none: the system clock) times the room's own rules.
  JoinedRoom join_room(const std::string& room_name, const std::string& identity, RoomOptions options = {},
                       DefaultServiceParts parts = {}, std::shared_ptr<rt::Clock> clock = nullptr) {
    rtc_engine::SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    RoomDeps deps;
    deps.connector = std::make_shared<EngineSessionConnector>(parts.e2ee, std::move(env));
    deps.services = default_room_services(std::move(parts));
    deps.clock = std::move(clock);
    options.rtc_configuration = media::testkit::host_only_config();
    auto made =
        block(room_connect(server.url(), server.mint(room_name, identity), std::move(options), std::move(deps)));
    if (!made) throw std::runtime_error("connect failed: " + to_string(made.error()));
    return JoinedRoom{made->first, std::move(made->second), identity};
  }

  // Hands `response` (a signalling response as protobuf JSON) to `to` as if the server had
  // sent it.
  void push(const std::string& room_name, const JoinedRoom& to, const nlohmann::json& response) {
    ASSERT_EQ(server.post("/send", {{"room", room_name}, {"identity", to.identity}, {"response", response}})
                  .value("status", 200),
              200)
        << response.dump();
  }

  ::vokari::testkit::MediaServerProcess server;
  boost::asio::thread_pool pool_{2};
};

}  // namespace vokari::room
