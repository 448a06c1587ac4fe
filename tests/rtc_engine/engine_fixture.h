#pragma once
// The engine against the Go test media server over TLS on loopback. The test stands in for
// the room: it reads the engine's events, acknowledges each reconnection stage at once
// (unless told to hold them), and keeps every event it read, in order.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "rtc_engine/engine.h"
#include "tests/rtc_engine/run_on.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::rtc_engine::testkit {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace asio = boost::asio;

// "Resuming", "Disconnected", ...: the variant's name.
inline std::string event_name(const EngineEvent& e) {
  std::string text = debug_string(e);
  return text.substr(0, text.find_first_of(" ({"));
}

class EngineFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { media::media_runtime_set_options(media::testkit::loopback_factory_options()); }

  void TearDown() override {
    // Media records in the events need the media runtime, which the engines keep alive.
    seen.clear();
    held.clear();
    events_.reset();
    others_.clear();
    for (auto& c : engines_) {
      block(engine_close(c.engine, DisconnectReason::ClientInitiated));
      settle(*c.engine);
    }
    engines_.clear();
    pool_.stop();
    pool_.join();
  }

  template <class T>
  T block(asio::awaitable<T> a) {
    return run_on(pool_, std::move(a));
  }

  static EngineOptions options(bool single_pc = true) {
    EngineOptions o;
    o.single_pc_mode = single_pc;
    o.signal_options.single_pc = single_pc;
    o.rtc_configuration = media::testkit::host_only_config();
    o.connect_retries = 0;
    return o;
  }

  SessionEnvironment environment() const {
    SessionEnvironment env;
    env.signal.extra_ca_pem = {server.ca_pem()};
    return env;
  }

  struct Client {
    std::shared_ptr<RtcEngine> engine;
    pb::JoinResponse join;
    std::string identity;
  };

  // Connects an engine for `who`; the first client's events are the fixture's, or this
  // one's when `watched`.
  Client connect(std::string who, EngineOptions o = options(), bool watched = false) {
    auto c = block(engine_connect(server.url(), server.mint(room, who), std::move(o), nullptr, environment()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    if (!c) return {};
    Client client{c->engine, c->join, who};
    if (engines_.empty() || watched) {
      if (!engines_.empty()) others_.push_back(std::move(events_));
      events_ = std::move(c->events);
      seen.clear();
    } else {
      others_.push_back(std::move(c->events));
    }
    engines_.push_back(std::move(*c));
    return client;
  }

  // Reads events until one named `name` has come (or `limit` passed); true when it came.
  bool until(std::string_view name, std::chrono::milliseconds limit = 40s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto item = events_.try_take()) {
        if (!*item) return false;
        EngineEvent e = std::move(**item);
        if (hold_acks) {
          held.push_back(name_and_ack(e, false));
        } else {
          name_and_ack(e, true);
        }
        const bool hit = event_name(e) == name;
        seen.push_back(std::move(e));
        if (hit) return true;
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // The names of the reconnection and closing events seen, in order.
  std::vector<std::string> names() const {
    static const std::vector<std::string> kept{"Resuming",  "SignalResumed", "ParticipantReconcile",
                                               "Resumed",   "Restarting",    "SignalRestarted",
                                               "Restarted", "Disconnected"};
    std::vector<std::string> out;
    for (const auto& e : seen) {
      auto n = event_name(e);
      if (std::ranges::find(kept, n) != kept.end()) out.push_back(n);
    }
    return out;
  }

  template <class E>
  const E* last() const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (auto* e = std::get_if<E>(&*it)) return e;
    return nullptr;
  }

  // Waits until the engine has no reconnection running and its kept tasks have ended.
  void settle(RtcEngine& engine) {
    for (auto& h : engine.take_tasks()) (void)block(h.join());
  }

  std::vector<json> records_of(const std::string& identity, const std::string& kind) {
    std::vector<json> out;
    for (const auto& r : server.records(identity))
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }

  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  asio::thread_pool pool_{4};
  ::vokari::testkit::MediaServerProcess server;
  std::string room = "sala-" + ::vokari::testkit::random_hex(8);
  rt::QueueReceiver<EngineEvent> events_;
  std::vector<EngineEvent> seen;
  // When set, stage events are kept unacknowledged in `held`.
  bool hold_acks = false;
  std::vector<AckSender> held;

 private:
  static AckSender name_and_ack(EngineEvent& e, bool ack) {
    AckSender out;
    std::visit(
        [&](auto& v) {
          if constexpr (requires { v.tx; }) out = std::move(v.tx);
        },
        e);
    if (ack) out.send({});
    return out;
  }

  std::vector<EngineConnection> engines_;
  std::vector<rt::QueueReceiver<EngineEvent>> others_;
};

}  // namespace vokari::rtc_engine::testkit
