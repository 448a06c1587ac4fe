#pragma once
// Reliable data of file-transfer chunks (14,336 bytes) at the bare data channel and through
// the Go test media server, for the benchmarks that set a figure beside these two:
//
// - `BareChannel`: the binding's reliable data channel between two peer connections on
//   loopback, with the send path's 2 MiB back-pressure (and, when asked, receive-only
//   sections on the sending connection).
// - `EnginesThroughServer`: one engine publishing to another through the server (publish,
//   numbering, the send path's back-pressure, the server's relay, incoming packets, the
//   engine's events); without a receiver, the leg from the sender to the server alone.
//
// Each sends `n` chunks at a time and waits until all have arrived; the caller times it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "bench/rtc/arrivals.h"
#include "bench/rtc/block.h"
#include "media/factory/runtime.h"
#include "media/peer/peer_connection_rtp.h"
#include "rtc_engine/data_channels.h"
#include "rtc_engine/engine.h"
#include "tests/support/loopback.h"
#include "tests/support/media_server_process.h"

namespace vokari::bench {

inline constexpr std::size_t kRelayChunk = 14'336;

// A peer-connection factory apart from the process-wide one, with the process's options.
inline media::PeerConnectionFactory own_factory() {
  return media::PeerConnectionFactory::create(media::media_runtime_options());
}

// Bytes per second of `chunks` chunks in `seconds`.
inline double relay_rate(double chunks, double seconds) { return chunks * kRelayChunk / seconds; }

// Closes `engine` on `pool` and waits for its tasks to end, each within `limit`.
inline void close_engine(boost::asio::thread_pool& pool, const std::shared_ptr<rtc_engine::RtcEngine>& engine,
                         std::chrono::seconds limit) {
  block(pool, rtc_engine::engine_close(engine, rtc_engine::DisconnectReason::ClientInitiated), limit);
  for (auto& h : engine->take_tasks()) (void)block(pool, h.join(), limit);
}

// Publishes `n` copies of `packet` as reliable data, one after the other; false at the first
// that does not go.
inline boost::asio::awaitable<bool> publish_reliable(std::shared_ptr<rtc_engine::RtcEngine> engine,
                                                     rtc_engine::pb::DataPacket packet, int n) {
  for (int i = 0; i < n; ++i) {
    auto r = co_await rtc_engine::engine_publish_data(*engine, packet, rtc_engine::DataPacketKind::Reliable, false);
    if (!r) co_return false;
  }
  co_return true;
}

class BareChannel {
 public:
  // Connects the pair and waits until the channel is open; `error()` says what failed.
  // With `own_threads` each end has a factory of its own (own network and worker threads,
  // as two people in two processes have); else both share the process-wide one.
  explicit BareChannel(int receive_only_sections = 0, bool own_threads = false)
      : pair_(own_threads
                  ? media::testkit::LoopbackPair(own_factory(), own_factory(), media::testkit::host_only_config())
                  : media::testkit::LoopbackPair(media::media_runtime_instance()->factory())) {
    media::DataChannelInit init;
    init.negotiated = true;
    init.id = 100;
    if (auto made = pair_.a.create_data_channel("_reliable", init)) sent_ = std::move(*made);
    if (auto made = pair_.b.create_data_channel("_reliable", init)) seen_ = std::move(*made);
    media::RtpTransceiverInit receive_only;
    receive_only.direction = media::RtpTransceiverDirection::RecvOnly;
    for (int i = 0; i < receive_only_sections; ++i) {
      const auto type = i < (receive_only_sections + 1) / 2 ? media::MediaType::Audio : media::MediaType::Video;
      if (!media::peer_connection_add_transceiver_for_media(pair_.a, type, receive_only)) {
        error_ = "no receive-only section";
        return;
      }
    }
    if (!sent_ || !seen_ || !pair_.negotiate() || !pair_.wait_connected()) {
      error_ = "the loopback pair did not connect";
      return;
    }
    seen_->set_on_message([arrivals = arrivals_](const media::DataBuffer&) { arrivals->add(); });
    using Clock = std::chrono::steady_clock;
    for (const auto end = Clock::now() + std::chrono::seconds(30);
         sent_->state() != media::DataChannelState::Open && Clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (sent_->state() != media::DataChannelState::Open) error_ = "the data channel did not open";
  }
  ~BareChannel() {
    if (seen_) seen_->set_on_message(nullptr);
  }
  BareChannel(const BareChannel&) = delete;
  BareChannel& operator=(const BareChannel&) = delete;

  const std::string& error() const { return error_; }

  // Sends `n` chunks and waits until all have arrived; false when one did not go or come.
  bool send(int n) {
    const rtc_engine::Bytes chunk(kRelayChunk, 7);
    for (int i = 0; i < n; ++i) {
      while (sent_->buffered_amount() > rtc_engine::kDefaultBufferedThreshold)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (!sent_->send(chunk, true)) return false;
    }
    expected_ += static_cast<std::uint64_t>(n);
    return arrivals_->wait_for(expected_);
  }

 private:
  media::testkit::LoopbackPair pair_;
  std::shared_ptr<Arrivals> arrivals_ = std::make_shared<Arrivals>();
  std::optional<media::DataChannel> sent_;
  std::optional<media::DataChannel> seen_;
  std::uint64_t expected_ = 0;
  std::string error_;
};

// Reads one engine's events on a thread of its own, counting the data packets.
class EngineEventReader {
 public:
  explicit EngineEventReader(rt::QueueReceiver<rtc_engine::EngineEvent> events)
      : events_(std::move(events)), thread_([this] { loop(); }) {}
  ~EngineEventReader() {
    stop_ = true;
    thread_.join();
  }
  Arrivals arrivals;

 private:
  void loop() {
    while (!stop_) {
      auto item = events_.try_take();
      if (!item) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      if (!*item) break;
      std::visit(
          [this](auto& v) {
            if constexpr (requires { v.tx; }) v.tx.send({});
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, rtc_engine::event::Data>) arrivals.add();
          },
          **item);
    }
  }
  rt::QueueReceiver<rtc_engine::EngineEvent> events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class EnginesThroughServer {
 public:
  // Two engines in a fresh room of `server`, on two peer connections each (as the call
  // engine's media room runs) or on one; without `relayed` the receiver leaves at once.
  // With `own_threads` each engine has a factory of its own (own network and worker
  // threads, as two people in two processes have); else both share the process-wide one.
  EnginesThroughServer(testkit::MediaServerProcess& server, bool relayed, bool single_pc, bool own_threads = false)
      : server_(server), relayed_(relayed) {
    const std::string room = "sala-" + testkit::random_hex(8);
    auto connect = [&](const std::string& who) {
      rtc_engine::EngineOptions options;
      options.rtc_configuration = media::testkit::host_only_config();
      options.single_pc_mode = single_pc;
      options.signal_options.single_pc = single_pc;
      rtc_engine::SessionEnvironment env;
      env.signal.extra_ca_pem = {server.ca_pem()};
      if (own_threads) env.runtime = std::make_shared<media::MediaRuntime>(own_factory());
      return block(rtc_engine::engine_connect(server.url(), server.mint(room, who), options, nullptr, std::move(env)));
    };
    sender_identity_ = testkit::random_hex(64);
    if (auto c = connect(sender_identity_)) sender_ = std::move(*c);
    if (auto c = connect(testkit::random_hex(64))) receiver_ = std::move(*c);
    if (!sender_ || !receiver_) {
      error_ = "an engine did not connect";
      return;
    }
    sender_events_ = std::make_unique<EngineEventReader>(std::move(sender_->events));
    reader_ = std::make_unique<EngineEventReader>(std::move(receiver_->events));
    packet_.mutable_user()->set_payload(std::string(kRelayChunk, 7));
    packet_.mutable_user()->set_topic("files");
    // With no receiver in the room the server relays nothing.
    if (!relayed_) block(rtc_engine::engine_close(receiver_->engine, rtc_engine::DisconnectReason::ClientInitiated));
  }

  ~EnginesThroughServer() {
    sender_events_.reset();
    reader_.reset();
    try {
      for (auto* c : {&sender_, &receiver_}) {
        if (!*c) continue;
        close_engine(pool_, (*c)->engine, kLimit);
        (*c)->engine.reset();
      }
    } catch (const std::exception&) {
      // An engine that does not close in time is left to the pool's end.
    }
    pool_.stop();
    pool_.join();
  }
  EnginesThroughServer(const EnginesThroughServer&) = delete;
  EnginesThroughServer& operator=(const EnginesThroughServer&) = delete;

  const std::string& error() const { return error_; }

  // Publishes `n` chunks and waits until all have arrived (relayed) or the server has
  // received the last number (not relayed); false when one did not go or come.
  bool send(int n) {
    if (!error_.empty()) return false;
    if (!block(publish_reliable(sender_->engine, packet_, n))) return false;
    expected_ += static_cast<std::uint64_t>(n);
    if (relayed_) return reader_->arrivals.wait_for(expected_);
    using Clock = std::chrono::steady_clock;
    for (const auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
      const auto state_now = server_.get("/state");
      for (const auto& r : state_now["rooms"])
        for (const auto& p : r["participants"])
          if (p["identity"] == sender_identity_ && p.value("last_seq", 0u) >= expected_) return true;
    }
    return false;
  }

 private:
  static constexpr std::chrono::seconds kLimit{120};
  template <class T>
  T block(boost::asio::awaitable<T> a) {
    return bench::block(pool_, std::move(a), kLimit);
  }

  testkit::MediaServerProcess& server_;
  const bool relayed_;
  boost::asio::thread_pool pool_{4};
  std::string sender_identity_;
  std::optional<rtc_engine::EngineConnection> sender_;
  std::optional<rtc_engine::EngineConnection> receiver_;
  std::unique_ptr<EngineEventReader> sender_events_;
  std::unique_ptr<EngineEventReader> reader_;
  rtc_engine::pb::DataPacket packet_;
  std::uint64_t expected_ = 0;
  std::string error_;
};

}  // namespace vokari::bench
