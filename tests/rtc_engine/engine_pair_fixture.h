#pragma once
// Two or more engines in one room of the Go test media server, each with its events read
// on a thread of its own: every reconnection stage is acknowledged at once, the data
// packets and the names of the events are kept. For tests of the data path between
// sessions and of faults that the engines must survive.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_engine/session_ops.h"
#include "tests/rtc_engine/engine_fixture.h"

namespace vokari::rtc_engine::testkit {

// Reads one engine's events until destroyed.
class EventDrain {
 public:
  explicit EventDrain(rt::QueueReceiver<EngineEvent> events)
      : events_(std::move(events)), thread_([this] { loop(); }) {}
  ~EventDrain() {
    stop_ = true;
    thread_.join();
  }
  EventDrain(const EventDrain&) = delete;
  EventDrain& operator=(const EventDrain&) = delete;

  std::vector<event::Data> data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  bool saw(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return std::ranges::find(names_, name) != names_.end();
  }
  // The time the first event named `name` was read.
  std::optional<std::chrono::steady_clock::time_point> first(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return times_[i];
    return std::nullopt;
  }

 private:
  void loop() {
    while (!stop_) {
      auto item = events_.try_take();
      if (!item) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (!*item) break;
      EngineEvent e = std::move(**item);
      std::visit(
          [](auto& v) {
            if constexpr (requires { v.tx; }) v.tx.send({});
          },
          e);
      std::lock_guard lock(mutex_);
      names_.push_back(event_name(e));
      times_.push_back(std::chrono::steady_clock::now());
      if (auto* d = std::get_if<event::Data>(&e)) data_.push_back(std::move(*d));
    }
  }

  rt::QueueReceiver<EngineEvent> events_;
  mutable std::mutex mutex_;
  std::vector<event::Data> data_;
  std::vector<std::string> names_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EnginePairFixture : public EngineFixture {
 protected:
  struct Peer {
    std::shared_ptr<RtcEngine> engine;
    std::string identity;
    std::string sid;
    std::unique_ptr<EventDrain> events;
  };

  void TearDown() override {
    for (auto& p : peers_) close(*p);
    peers_.clear();
    EngineFixture::TearDown();
  }

  // Joins the room as `who`; the peer lives until the test ends.
  Peer& join(std::string who, EngineOptions o = options()) {
    auto c = block(engine_connect(server.url(), server.mint(room, who), std::move(o), nullptr, environment()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    auto peer = std::make_unique<Peer>();
    peer->identity = std::move(who);
    if (c) {
      peer->engine = c->engine;
      peer->sid = c->join.participant().sid();
      peer->events = std::make_unique<EventDrain>(std::move(c->events));
    }
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  void close(Peer& p) {
    if (!p.engine) return;
    block(engine_close(p.engine, DisconnectReason::ClientInitiated));
    settle(*p.engine);
    p.events.reset();
    p.engine.reset();
  }

  std::future<PublishResult> publish(Peer& from, pb::DataPacket packet, DataPacketKind kind) {
    return asio::co_spawn(pool_, engine_publish_data(*from.engine, std::move(packet), kind, false), asio::use_future);
  }

  PublishResult publish_now(Peer& from, pb::DataPacket packet, DataPacketKind kind) {
    return block(engine_publish_data(*from.engine, std::move(packet), kind, false));
  }

  static pb::DataPacket user(std::string payload, std::optional<std::string> topic = std::nullopt) {
    pb::DataPacket p;
    p.mutable_user()->set_payload(std::move(payload));
    if (topic) p.mutable_user()->set_topic(*topic);
    return p;
  }

  // The data packets the server received from `identity`, in arrival order.
  json data_at_server(const std::string& identity) {
    auto r = server.get("/data?identity=" + identity);
    return r.contains("packets") ? r["packets"] : json::array();
  }
  std::vector<std::uint32_t> reliable_sequences_at_server(const std::string& identity) {
    std::vector<std::uint32_t> out;
    for (const auto& p : data_at_server(identity))
      if (p.value("kind", "") == "reliable") out.push_back(p.value("seq", 0u));
    return out;
  }

  // The payloads `to` received from `from` on the channel of `kind`, in order.
  static std::vector<std::string> payloads(const Peer& to, const Peer& from, DataPacketKind kind) {
    std::vector<std::string> out;
    for (const auto& d : to.events->data())
      if (d.kind == kind && d.participant_identity && d.participant_identity->value == from.identity)
        out.emplace_back(d.payload.begin(), d.payload.end());
    return out;
  }

  static media::DataChannel reliable_channel(const Peer& p) {
    auto session = p.engine->read_state([](const EngineState& s) { return s.session; });
    auto channel = session_data_channel(*session->shared(), TransportTarget::Publisher, DataPacketKind::Reliable);
    EXPECT_TRUE(channel.has_value());
    return channel ? *channel : media::DataChannel{};
  }

  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace vokari::rtc_engine::testkit
