#pragma once
// An engine stand-in for the room model's tests: it records every request and data
// packet, answers with a preset outcome, and runs the tasks it is given on its own
// io_context when the test says so.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "room/engine_link.h"
#include "utils/async/spawn.h"

namespace vokari::room::testkit {

class FakeEngine : public EngineLink {
 public:
  boost::asio::awaitable<std::expected<void, EngineError>> send_request(rarizur::SignalRequest request) override {
    if (gate_requests) {
      // Held until the test lets this one go (in whatever order it likes), as a session
      // busy reconnecting holds requests.
      auto gate = std::make_shared<boost::asio::steady_timer>(io, boost::asio::steady_timer::time_point::max());
      gated.push_back(gate);
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::lock_guard l(mutex);
    sent.push_back(std::move(request));
    if (fail_with) co_return std::unexpected(*fail_with);
    co_return std::expected<void, EngineError>{};
  }
  boost::asio::awaitable<void> forward_request(rarizur::SignalRequest request) override {
    std::lock_guard l(mutex);
    forwarded.push_back(std::move(request));
    co_return;
  }
  boost::asio::awaitable<std::expected<void, EngineError>> publish_data(rarizur::DataPacket packet, DataPacketKind kind,
                                                                        bool sender_given) override {
    std::lock_guard l(mutex);
    packets.push_back({std::move(packet), kind, sender_given});
    if (fail_with) co_return std::unexpected(*fail_with);
    co_return std::expected<void, EngineError>{};
  }
  void start_task(std::string name, std::move_only_function<boost::asio::awaitable<void>()> task) override {
    tasks.push_back(rt::spawn(
        io.get_executor(), [t = std::move(task)]() mutable { return t(); }, std::move(name)));
  }

  // --- publishing and sync state ---
  boost::asio::awaitable<std::expected<CurrentSession, EngineError>> current_session() override {
    if (closed) co_return std::unexpected(EngineError::connection("engine is closed"));
    co_return CurrentSession{session, reconnect_holds};
  }
  std::shared_ptr<SessionLink> session_now() override { return session; }
  boost::asio::awaitable<void> publisher_negotiation() override {
    ++negotiations;
    co_return;
  }
  // How many callers keep the session current right now.
  long holding_session() const { return reconnect_holds.use_count() - 1; }

  std::shared_ptr<SessionLink> session;
  std::shared_ptr<int> reconnect_holds = std::make_shared<int>();
  bool closed = false;
  std::atomic<int> negotiations{0};
  // The room's life: the close is recorded; the session facts are preset.
  boost::asio::awaitable<void> close(rtc_engine::DisconnectReason reason) override {
    std::lock_guard l(mutex);
    closes.push_back(reason);
    co_return;
  }
  boost::asio::awaitable<std::expected<std::string, EngineError>> server_url() override { co_return url; }
  boost::asio::awaitable<std::expected<bool, EngineError>> single_pc_mode() override { co_return single_pc; }
  boost::asio::awaitable<std::expected<std::optional<std::string>, EngineError>> track_id_for_mid(
      std::string mid) override {
    auto it = mids.find(mid);
    if (it == mids.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(it->second);
  }

  // Runs what the tasks can do now, gated requests left waiting.
  void run_ready() {
    io.restart();
    io.poll();
  }
  // Lets the gated request at `index` go on.
  void let_go(std::size_t index) {
    auto gate = gated.at(index);
    gated.erase(gated.begin() + static_cast<std::ptrdiff_t>(index));
    gate->cancel();
  }

  // Runs every task started so far to its end.
  void run_tasks() {
    io.restart();
    io.run();
  }

  struct Packet {
    rarizur::DataPacket packet;
    DataPacketKind kind;
    bool sender_given;
  };

  std::mutex mutex;
  boost::asio::io_context io;
  std::vector<rt::JoinHandle<void>> tasks;
  std::vector<rarizur::SignalRequest> sent;
  std::vector<rarizur::SignalRequest> forwarded;
  std::vector<Packet> packets;
  std::optional<EngineError> fail_with;
  bool gate_requests = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> gated;
  std::vector<rtc_engine::DisconnectReason> closes;
  std::string url = "wss://sala.example";
  bool single_pc = false;
  std::map<std::string, std::string> mids;
};

}  // namespace vokari::room::testkit
