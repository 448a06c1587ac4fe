#pragma once
// A test signalling server on loopback with a per-run certificate authority, an engine
// runtime (4 threads, like the engine's), and one signalling client task whose events are
// collected for the test thread.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "src/engine/signalling_client.h"
#include "testing/signal_server/open_label.h"
#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "utils/async/spawn.h"

namespace vokari::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Collects the events of one client task.
class EventLog {
 public:
  void add(engine::CallEvent e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<engine::CallEvent> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool wait(const std::function<bool(const std::vector<engine::CallEvent>&)>& pred,
            std::chrono::milliseconds timeout = 20s) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(events_); });
  }
  std::size_t closed_count() const {
    std::lock_guard lk(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const auto& e) { return std::holds_alternative<engine::SignalClosed>(e); });
  }
  template <class M>
  std::size_t server_count() const {
    std::lock_guard lk(mu_);
    return std::count_if(events_.begin(), events_.end(), [](const auto& e) {
      auto* s = std::get_if<engine::Server>(&e);
      return s && std::holds_alternative<M>(s->message);
    });
  }
  bool wait_closed(std::chrono::milliseconds timeout = 20s) const {
    return wait(
        [](const auto& ev) {
          return std::any_of(ev.begin(), ev.end(),
                             [](const auto& e) { return std::holds_alternative<engine::SignalClosed>(e); });
        },
        timeout);
  }
  template <class M>
  bool wait_server(std::size_t n = 1, std::chrono::milliseconds timeout = 20s) const {
    return wait(
        [n](const auto& ev) {
          return static_cast<std::size_t>(std::count_if(ev.begin(), ev.end(), [](const auto& e) {
                   auto* s = std::get_if<engine::Server>(&e);
                   return s && std::holds_alternative<M>(s->message);
                 })) >= n;
        },
        timeout);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<engine::CallEvent> events_;
};

// One client task with its two queues.
struct ClientRun {
  rt::QueueSender<signal::ClientMessage> outbound;  // the engine's end
  EventLog log;
  rt::JoinHandle<void> task;     // the engine's handle on the task
  rt::JoinHandle<void> pump;     // collects the task's events into `log`
  rt::JoinHandle<void> watcher;  // joins `task` and sets `ended`
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();

  bool wait_ended(std::chrono::milliseconds timeout = 20s) {
    return ended_future.wait_for(timeout) == std::future_status::ready;
  }
  bool has_ended() { return wait_ended(0ms); }
};

// The pump stands in for the engine's loop: it collects every event until the task's
// event queue ends.
inline asio::awaitable<void> pump_events(ClientRun& run, rt::QueueReceiver<engine::CallEvent> events) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    run.log.add(std::move(*e));
  }
}

// Tells the test thread that the client task has ended (however it ended).
inline asio::awaitable<void> report_end(ClientRun& run, rt::JoinHandle<void> task) {
  (void)co_await task.join();
  run.ended.set_value();
}

// The engine-side runtime of a test: an io_context run by 4 threads like the engine's,
// a manual clock and the real one, and the client tasks started on it. Everything the
// tasks reference lives as long as the io_context.
class Motor {
 public:
  explicit Motor(int threads = 4) : work_(asio::make_work_guard(ioc_)) {
    system_.emplace(ioc_.get_executor());
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  // Ends every client task the way the engine does (closing its queue) and lets the
  // runtime run dry before it goes, so no task is torn down half-way.
  ~Motor() {
    for (auto& r : runs_) {
      r->outbound.reset();
      EXPECT_TRUE(r->wait_ended()) << "a signalling task did not end";
    }
    work_.reset();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, 20s, [&] { return done; })) {
        ADD_FAILURE() << "the runtime did not run dry";
        ioc_.stop();
      }
    });
    for (auto& t : threads_) t.join();
    {
      std::lock_guard lk(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    for (auto& r : runs_) {  // their strands belong to the context, which goes first
      r->task = {};
      r->pump = {};
      r->watcher = {};
    }
  }
  asio::io_context& ioc() { return ioc_; }
  rt::ManualClock& manual() { return manual_; }
  rt::SystemClock& system() { return *system_; }

  ClientRun& start_client(rt::Clock& clock, const std::string& address, std::shared_ptr<engine::SignallingTls> tls) {
    runs_.push_back(std::make_unique<ClientRun>());
    ClientRun* r = runs_.back().get();
    auto [ev_tx, ev_rx] = rt::make_queue<engine::CallEvent>();
    auto [out_tx, out_rx] = rt::make_queue<signal::ClientMessage>();
    r->outbound = std::move(out_tx);
    r->pump = rt::spawn(ioc_.get_executor(), pump_events(*r, std::move(ev_rx)), "event pump");
    r->task =
        rt::spawn(ioc_.get_executor(),
                  engine::signalling_client_task(address, std::move(ev_tx), std::move(out_rx), std::move(tls), clock),
                  "signalling");
    r->watcher = rt::spawn(ioc_.get_executor(), report_end(*r, r->task), "signalling end");
    return *r;
  }

 private:
  rt::ManualClock manual_;
  std::optional<rt::SystemClock> system_;
  std::vector<std::unique_ptr<ClientRun>> runs_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct ServerSetup {
  std::unique_ptr<testkit::TestCa> ca = std::make_unique<testkit::TestCa>();
  std::unique_ptr<testkit::SignalServer> server;
  std::shared_ptr<engine::SignallingTls> tls;
  std::string address;

  // `media_url` and `media_secret`: the media server whose address and tokens the server
  // hands out.
  static std::unique_ptr<ServerSetup> make(const std::vector<std::string>& dns = {"localhost"},
                                           std::function<std::uint64_t()> unix_now = {},
                                           testkit::TestCa* issuer = nullptr,
                                           std::string media_url = "wss://127.0.0.1:7880",
                                           std::string media_secret = "test media secret") {
    auto s = std::make_unique<ServerSetup>();
    testkit::TestCa& by = issuer ? *issuer : *s->ca;
    auto cert = by.issue_server(dns, {"127.0.0.1"});
    testkit::SignalServerOptions opt;
    opt.cert_pem = cert.cert_pem;
    opt.key_pem = cert.key_pem;
    opt.media_url = std::move(media_url);
    opt.media_secret = std::move(media_secret);
    opt.open_label = std::string(testkit::kOpenRoomLabel);
    opt.unix_now = std::move(unix_now);
    auto started = testkit::SignalServer::start(std::move(opt));
    EXPECT_TRUE(started.has_value()) << started.error();
    s->server = std::move(*started);
    auto tls = engine::SignallingTls::create({s->ca->cert_pem()});
    EXPECT_TRUE(tls.has_value());
    s->tls = *tls;
    s->address = "wss://localhost:" + std::to_string(s->server->port()) + "/ws";
    return s;
  }
};

}  // namespace vokari::test
