// Hostile clients against the test signalling server: what they can make it hold stays
// bounded, and the honest clients of the room are served meanwhile. Loopback only; the
// bounds are lowered so that a few megabytes show what gigabytes would.

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "testing/signal_server/server.h"
#include "testing/signal_server/test_ca.h"
#include "tests/testing/ws_client.h"

namespace vokari::testkit {
namespace {

// A server with lowered bounds and an open room.
struct Room {
  explicit Room(const std::function<void(SignalServerOptions&)>& adjust = {}) {
    auto cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
    SignalServerOptions opt;
    opt.cert_pem = cert.cert_pem;
    opt.key_pem = cert.key_pem;
    opt.media_url = "wss://127.0.0.1:7880";
    opt.media_secret = "secret";
    opt.open_label = std::string(kOpenRoomLabel);
    if (adjust) adjust(opt);
    auto started = SignalServer::start(std::move(opt));
    EXPECT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    room_id.fill(0x42);
  }
  // Connects a client; the first opens the room, the others join it.
  std::unique_ptr<Client> enter() {
    auto c = std::make_unique<Client>(server->port(), ca.cert_pem());
    EXPECT_TRUE(c->send(opened ? join_msg(room_id) : opener.open_msg(room_id)));
    EXPECT_TRUE(c->read_until(kWelcomeTag)) << "no Welcome";
    opened = true;
    return c;
  }

  TestCa ca;
  std::unique_ptr<SignalServer> server;
  sig::RoomId room_id{};
  OpenerKey opener;
  bool opened = false;
};

// Reads on a thread of its own until `expected` relays have come, or the connection ends.
struct Drain {
  Drain(Client& c, std::size_t expected)
      : thread([this, &c, expected] {
          while (relays < expected) {
            auto r = c.read();
            if (!r.message) return;
            if (!r.message->empty() && (*r.message)[0] == kRelayedTag) ++relays;
          }
        }) {}
  ~Drain() {
    if (thread.joinable()) thread.join();
  }
  std::atomic<std::size_t> relays{0};
  std::thread thread;
};

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_kind(const std::vector<ReceivedFrame>& frames, FrameKind kind, std::uint32_t peer) {
  return std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.kind == kind && f.peer == peer; });
}

// The record keeps the newest frames within its bounds and counts what it dropped, also
// after the connection is gone.
TEST(SignalServerBounds, RecordKeepsTheNewestFramesAndCountsTheRest) {
  Room room([](SignalServerOptions& o) { o.record_limit = 100; });
  auto host = room.enter();
  constexpr std::size_t kPings = 1000;
  for (std::size_t i = 0; i < kPings; ++i) ASSERT_TRUE(host->send(kPing));
  auto seen = [&] { return room.server->dropped_frames() + room.server->frames().size(); };
  ASSERT_TRUE(wait_for([&] { return seen() >= 1 + kPings; })) << seen();
  host.reset();  // the connection ends
  ASSERT_TRUE(wait_for([&] {
    auto f = room.server->frames();
    return !f.empty() && f.back().kind == FrameKind::Ended;
  }));
  const auto frames = room.server->frames();
  EXPECT_GE(frames.size(), 100u);
  EXPECT_LE(frames.size(), 200u);
  // The open request, the pings, and the end (a close frame, if any, is counted too).
  const std::size_t close_frames = count_kind(frames, FrameKind::Close, 1);
  EXPECT_EQ(room.server->dropped_frames() + frames.size(), 1 + kPings + 1 + close_frames)
      << room.server->dropped_frames() << " dropped, " << frames.size() << " kept";
}

// A client that reads nothing is dropped once a write to it outlasts the write time-out;
// meanwhile the flood is read no faster than the room takes it, so what the server holds
// stays near the queue bound, and the honest readers get every relay.
TEST(SignalServerBounds, SlowReaderIsDroppedAndTheRoomServed) {
  constexpr std::size_t kBound = 256 << 10;
  // Long enough that an honest reader's thread, however late a busy machine runs it, takes
  // each write in time: only the reader that never reads outlasts it.
  Room room([&](SignalServerOptions& o) {
    o.send_queue_bytes = kBound;
    o.write_timeout = 5s;
  });
  auto host = room.enter();
  auto guest = room.enter();
  auto slow = room.enter();  // peer 3: never reads from here on
  auto flooder = room.enter();
  constexpr std::size_t kRelays = 1000, kSize = 32 << 10;  // 32 MiB to each reader
  Drain host_drain(*host, kRelays), guest_drain(*guest, kRelays);

  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    const Bytes relay = relay_msg(kSize);
    for (std::size_t i = 0; i < kRelays; ++i)
      if (!flooder->send(relay)) break;
    flooding = false;
  });
  std::size_t most = 0;
  while (flooding) {
    most = std::max(most, room.server->queued_bytes());
    std::this_thread::sleep_for(5ms);
  }
  flood.join();
  EXPECT_LE(most, 4 * (kBound + kSize + 1024)) << "bytes queued at most";
  EXPECT_TRUE(wait_for([&] { return host_drain.relays == kRelays && guest_drain.relays == kRelays; }))
      << host_drain.relays << " and " << guest_drain.relays << " relays of " << kRelays;
  EXPECT_EQ(count_kind(room.server->frames(), FrameKind::Ended, 3), 1u) << "the slow reader was not dropped";
  host_drain.thread.join();
  EXPECT_TRUE(host->served());
}

// Out of descriptors, the server waits between accepts instead of spinning, and takes the
// waiting connection once descriptors are free again.
TEST(SignalServerBounds, AcceptBacksOffWhenOutOfDescriptors) {
  Room room;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = old;
  low.rlim_cur = open_now + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  // The client's socket exists before the table is filled, and connects only after, so the
  // server cannot take the connection before it runs out of descriptors.
  asio::io_context ioc;
  tcp::socket client(ioc);
  client.open(tcp::v4());
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const std::size_t failures_before = room.server->accept_failures();
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), room.server->port()));
  const bool ran_out = wait_for([&] { return room.server->accept_failures() > failures_before; });
  // Then how often it tries again in one second: real time is what is measured.
  const std::size_t first = room.server->accept_failures();
  std::this_thread::sleep_for(1s);
  const std::size_t failures = room.server->accept_failures() - first;
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_TRUE(ran_out) << "the accept never ran out of descriptors";
  EXPECT_LE(failures, 20u) << "accept spun";
  EXPECT_TRUE(room.server->wait_tcp_accepts(1, 5s)) << "the waiting connection was not taken";
}

// A connection that does not finish its handshake in time, and one that sends nothing for
// the idle time, are closed; a client that pings stays.
TEST(SignalServerBounds, HandshakeAndIdleTimeouts) {
  Room room([](SignalServerOptions& o) {
    o.handshake_timeout = 300ms;
    // Far above the pings' period, so that a machine that stops this process for seconds
    // (seen: more than two under a disk-writing load) does not time out the pinging client.
    o.idle_timeout = 6s;
  });
  {
    asio::io_context ioc;
    tcp::socket raw(ioc);
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), room.server->port()));
    bool done = false;
    char byte;
    asio::async_read(raw, asio::buffer(&byte, 1), [&](beast::error_code, std::size_t) { done = true; });
    ioc.run_for(5s);
    EXPECT_TRUE(done) << "a connection without a TLS handshake stayed open";
  }

  auto pinging = room.enter();  // peer 1
  auto silent = room.enter();   // peer 2
  // Real time is the subject: a ping every 150 ms, forty within the idle time, for two
  // idle times.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 12s) {
    ASSERT_TRUE(pinging->served());
    std::this_thread::sleep_for(150ms);
  }
  auto r = silent->read(5s);
  while (r.message) r = silent->read(5s);  // what was queued for it (PeerJoined, ...)
  EXPECT_FALSE(r.timed_out) << "the silent connection stayed open";
  EXPECT_EQ(room.server->peers(), std::vector<std::uint32_t>{1});
}

// A client that opens more connections from one address than allowed has the extra ones
// closed at once, while another address is still taken; a connection that never opens or
// joins a room is closed at the join deadline even though it pings, and one in a room stays.
TEST(SignalServerBounds, PerAddressLimitAndJoinDeadline) {
  Room room([](SignalServerOptions& o) {
    o.max_connections_per_address = 4;
    o.join_timeout = 800ms;
  });
  auto host = room.enter();  // one of the four: in the room

  asio::io_context ioc;
  auto connect_from = [&](const char* local) {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(asio::ip::make_address(local), 0));
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), room.server->port()));
    return s;
  };
  // Closed by the server within `limit` (the read ends), or still open.
  auto closed_within = [&](tcp::socket& s, std::chrono::milliseconds limit) {
    bool done = false;
    char byte;
    s.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
      if (ec != asio::error::operation_aborted) done = true;  // not our own cancel below
    });
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      s.cancel();
      ioc.restart();
      ioc.run();
    }
    return done;
  };

  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from("127.0.0.1"));  // handshakes never started
  ASSERT_TRUE(room.server->wait_tcp_accepts(4));
  for (int i = 0; i < 3; ++i) {
    auto extra = connect_from("127.0.0.1");
    EXPECT_TRUE(closed_within(*extra, 10s)) << "a connection over the per-address limit stayed";
  }
  EXPECT_TRUE(wait_for([&] { return room.server->refused_connections() == 3; }));
  auto other = connect_from("127.0.0.2");
  EXPECT_FALSE(closed_within(*other, 300ms)) << "another address was refused";
  EXPECT_EQ(room.server->refused_connections(), 3u);
  EXPECT_TRUE(host->served()) << "the room's member was not served";

  // Places free up when connections go.
  held.clear();
  other.reset();
  std::unique_ptr<Client> idle;
  ASSERT_TRUE(wait_for([&] {
    try {
      idle = std::make_unique<Client>(room.server->port(), room.ca.cert_pem());
      return idle->upgraded();
    } catch (const std::exception&) {
      return false;  // its place was not free yet: closed during the handshake
    }
  }));
  const auto start = std::chrono::steady_clock::now();
  bool idle_closed = false;
  while (!idle_closed && std::chrono::steady_clock::now() - start < 20s) {
    idle_closed = !idle->send(kPing) || !idle->read_until(kPongTag, 5s);
    EXPECT_TRUE(host->served());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(idle_closed) << "a connection outside any room stayed while pinging";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_TRUE(host->served()) << "the room's member was closed";
}

}  // namespace
}  // namespace vokari::testkit
