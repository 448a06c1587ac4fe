/*
 * Accepts TLS WebSocket connections, groups them into rooms and relays messages between the
 * members, while a test can script faults and inspect the traffic. One thread runs the io_context
 * and owns the connections and rooms; switches and records are shared with callers under `mu`.
 * Each accepted connection gets a session coroutine that reads and handles messages, and a writer
 * coroutine that alone sends from the connection's queue. Handlers therefore enqueue and never
 * write directly. Public calls that touch connections are posted to the server thread and waited
 * for, so they must come from another thread.
 */
#include "testing/signal_server/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "utils/async/spawn.h"

namespace vokari::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

namespace {

// Encodes without padding: whole groups of three bytes give four characters, one leftover byte
// gives two and two leftover bytes give three. The single byte 0xFF becomes "_w".
std::string base64url(const std::uint8_t* p, std::size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += a[(v >> 6) & 63];
    s += a[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    s += a[v >> 18];
    s += a[(v >> 12) & 63];
    s += a[(v >> 6) & 63];
  }
  return s;
}

bool verify_ed25519(const sig::PublicKey& key, const std::uint8_t* msg, std::size_t n, const sig::Bytes& signature) {
  if (signature.size() != 64) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the whole message goes in with one call.
  // A failed allocation or setup gives false, as a bad signature does.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), msg, n) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pk);
  return ok;
}

std::uint64_t system_unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

enum class OutKind { Binary, Text, Close };
// A Close entry has no data and adds nothing to the byte count, but it keeps its place in the
// queue, so frames queued earlier go out first.
struct Outgoing {
  OutKind kind;
  sig::Bytes data;
};

struct Conn {
  Conn(tcp::socket s, asio::ssl::context& ctx)
      : ws(std::move(s), ctx), wake(ws.get_executor()), write_timer(ws.get_executor()), join_timer(ws.get_executor()) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  WsStream ws;
  // Serves as a condition variable for the writer: it never expires by itself, and cancelling it
  // means that the queue or `closed` has changed.
  asio::steady_timer wake;
  std::deque<Outgoing> outq;
  std::size_t out_bytes = 0;  // in outq
  // A write that outlasts the write time-out closes the socket; the generation tells a
  // late expiry from the current write's.
  asio::steady_timer write_timer;
  std::uint64_t write_generation = 0;
  // Runs until the connection is in a room, or closes it (cancelled when it ends).
  asio::steady_timer join_timer;
  rt::JoinHandle<void> writer;
  std::uint32_t peer = 0;
  // Set once, by `end`. A coroutine that resumes after a wait must test it again before it uses
  // the connection.
  bool closed = false;
  std::optional<sig::RoomId> room;
};

// `opener` stays for as long as the room exists, while `opener_peer` is empty whenever the opener
// is not connected. Members can thus remain in a room that takes no new joins until the same key
// opens it again.
struct Room {
  sig::PublicKey opener{};
  std::optional<std::uint32_t> opener_peer;
  std::set<std::uint32_t> members;
};

}  // namespace

std::string mint_media_token(const std::string& secret, const sig::RoomId& room, const sig::PublicKey& identity) {
  std::string json = "{\"room\":\"" + sig::hex(room) + "\",\"identity\":\"" + sig::hex(identity) + "\",\"name\":\"\"}";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // The MAC covers the raw JSON, not its base64url text. The token is the encoded JSON, a dot and
  // the encoded 32-byte MAC, which takes 43 characters. Both inserted values are hex, so the JSON
  // needs no escaping.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(json.data()), json.size(), mac, &mac_len);
  return base64url(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()) + "." + base64url(mac, mac_len);
}

struct SignalServer::Impl {
  asio::io_context ioc{1};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  SignalServerOptions opt;
  std::thread thread;

  // Touched on the server thread only.
  std::map<std::uint32_t, std::shared_ptr<Conn>> conns;
  std::map<sig::RoomId, Room> rooms;
  std::vector<std::shared_ptr<tcp::socket>> stalled;
  // Ids count up from 1 in the order in which WebSocket handshakes finish, so a reconnecting
  // client gets a new one.
  std::uint32_t next_peer = 1;
  // Readers held back by a full queue wait here; it never expires and is cancelled
  // whenever a queue drains or a connection ends. (Never re-armed: that would cancel the
  // other waiters.)
  asio::steady_timer drained{ioc, asio::steady_timer::time_point::max()};
  rt::JoinHandle<void> acceptor_task;
  std::vector<rt::JoinHandle<void>> tasks;  // sessions and held sockets; finished ones pruned

  // Scripting switches and records, shared with the test thread.
  mutable std::mutex mu;
  // Notified when a frame is recorded, a peer comes up or a TCP connection is accepted; the wait
  // functions test their conditions again each time.
  mutable std::condition_variable cv;
  std::optional<std::uint32_t> forced_error;
  std::chrono::milliseconds delay{0};
  bool drop_in = false, drop_out = false, stall = false, stop_reading = false;
  std::vector<ReceivedFrame> recorded;
  std::size_t recorded_bytes = 0;
  std::size_t dropped = 0;
  // Only ever appended to, so the nth entry stays the nth peer even after that peer has left. `up`
  // loses its entry when the connection ends.
  std::vector<std::uint32_t> ever_up;
  std::vector<std::uint32_t> up;
  std::size_t accepts = 0;
  std::size_t accept_failures = 0;
  std::size_t refused = 0;
  // Live connections per remote address (server thread only). Shared with the slots, which
  // the connections' tasks may release after the rest of the server is gone.
  using AddressCounts = std::map<asio::ip::address, std::size_t>;
  std::shared_ptr<AddressCounts> per_address = std::make_shared<AddressCounts>();

  // Holds one connection's place in its address's count for as long as it lives.
  struct AddressSlot {
    std::shared_ptr<AddressCounts> counts;
    asio::ip::address address;
    AddressSlot(std::shared_ptr<AddressCounts> c, asio::ip::address a) : counts(std::move(c)), address(std::move(a)) {
      ++(*counts)[address];
    }
    // A copy would lower the count a second time for a single increment, so the slot is shared by
    // pointer instead.
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    ~AddressSlot() {
      auto it = counts->find(address);
      // Removing the entry at zero keeps the map to addresses that have a live connection.
      if (it != counts->end() && --it->second == 0) counts->erase(it);
    }
  };

  // Counts the struct as well as the payload, so that a flood of empty frames also reaches the
  // byte bound.
  static std::size_t frame_size(const ReceivedFrame& f) { return sizeof f + f.data.size(); }

  // Takes `mu` itself, so the caller must not hold it.
  void record(std::uint32_t peer, FrameKind kind, sig::Bytes data = {}) {
    std::lock_guard lk(mu);
    recorded.push_back({peer, kind, std::move(data)});
    recorded_bytes += frame_size(recorded.back());
    // Past twice the bounds, back to them: dropping from the front costs one move of
    // what is kept per `record_limit` frames.
    if (recorded.size() > 2 * opt.record_limit || recorded_bytes > 2 * opt.record_bytes) {
      std::size_t n = 0;
      // With a `record_limit` of 100 the 201st frame starts the trim, which drops 101 and keeps
      // 100. The newest frame is kept even when it alone exceeds the byte bound.
      while (recorded.size() - n > 1 && (recorded.size() - n > opt.record_limit || recorded_bytes > opt.record_bytes)) {
        recorded_bytes -= frame_size(recorded[n]);
        ++n;
      }
      recorded.erase(recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(n));
      dropped += n;
    }
    cv.notify_all();
  }

  // Starts a task of the server; a failure is logged by the runtime.
  template <class Task>
  rt::JoinHandle<void> start(Task task, const char* name) {
    return rt::spawn(ioc.get_executor(), std::move(task), name);
  }
  // Finished handles are removed on each call, so the list follows the live tasks instead of
  // growing with every connection served.
  void keep(rt::JoinHandle<void> task) {
    std::erase_if(tasks, [](const auto& t) { return t.finished(); });
    tasks.push_back(std::move(task));
  }

  template <class F>
  auto run_on_thread(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    // The caller blocks until the server thread has run `task`, which is why a reference to a
    // local is enough. Called on the server thread itself this would wait forever, as would a call
    // after the io_context has stopped.
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }

  asio::awaitable<void> accept_loop() {
    using namespace std::chrono_literals;
    asio::steady_timer retry(ioc);
    std::chrono::milliseconds backoff{0};
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Closing the acceptor, as the destructor does, is what ends this loop. Other errors are
        // retried.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors (or memory): the connection stays in the backlog and the
        // next accept would fail at once, so wait a little longer each time.
        {
          std::lock_guard lk(mu);
          ++accept_failures;
        }
        // Doubling from zero stays zero, so the lower clamp supplies the first wait: 10, 20, 40
        // and so on to 640, then 1000 ms. One successful accept resets it.
        backoff = std::clamp(backoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
        retry.expires_after(backoff);
        co_await retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      backoff = 0ms;
      boost::system::error_code peer_ec;
      const auto remote = s.remote_endpoint(peer_ec);
      if (peer_ec) continue;  // gone already
      // The test comes before the new slot is counted: with a limit of 2, the third simultaneous
      // connection from an address is closed before any TLS work. It still counts as an accept.
      if (auto it = per_address->find(remote.address());
          it != per_address->end() && it->second >= opt.max_connections_per_address) {
        s.close(peer_ec);
        std::lock_guard lk(mu);
        ++accepts;
        ++refused;
        cv.notify_all();
        continue;
      }
      // Shared by the task's lambda and its coroutine; the address's count goes down when the last
      // of them is destroyed, on whichever path the connection ends.
      auto slot = std::make_shared<AddressSlot>(per_address, remote.address());
      bool stall_now;
      {
        std::lock_guard lk(mu);
        ++accepts;
        // The switch is sampled once per connection, so changing it later does not affect
        // connections that were already accepted.
        stall_now = stall;
        cv.notify_all();
      }
      if (stall_now) {
        auto sp = std::make_shared<tcp::socket>(std::move(s));
        // Listed so that the destructor can close the socket and end the pending read.
        stalled.push_back(sp);
        keep(start([this, sp, slot] { return hold(sp, slot); }, "signal server: stalled handshake"));
      } else {
        auto sp = std::make_shared<tcp::socket>(std::move(s));
        // The lambda is not mutable, so a socket captured by value could not be moved out of it;
        // through the pointer it can.
        keep(start([this, sp, slot] { return session(std::move(*sp), slot); }, "signal server: session"));
      }
    }
  }

  // Reads and discards whatever the peer sends, answering nothing, until it goes away.
  // `slot` (like the session's) holds the connection's place in its address's count while it lives.
  asio::awaitable<void> hold(std::shared_ptr<tcp::socket> s, [[maybe_unused]] std::shared_ptr<AddressSlot> slot) {
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    std::erase(stalled, s);
  }

  // Takes one connection from handshake to end. A failure in either handshake returns before a
  // peer id is assigned, so such a connection shows up only in the accept count and leaves nothing
  // for `end` to undo.
  asio::awaitable<void> session(tcp::socket s, [[maybe_unused]] std::shared_ptr<AddressSlot> slot) {
    auto c = std::make_shared<Conn>(std::move(s), ssl);
    boost::system::error_code ec;
    // One deadline spans both the TLS handshake and the WebSocket upgrade. It is lifted afterwards
    // because the WebSocket stream then applies its own time-outs, and the two would interfere.
    beast::get_lowest_layer(c->ws).expires_after(opt.handshake_timeout);
    co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await c->ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::get_lowest_layer(c->ws).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = opt.handshake_timeout;  // the closing handshake
    limits.idle_timeout = opt.idle_timeout;
    limits.keep_alive_pings = false;  // silence is not answered for the client
    c->ws.set_option(limits);
    // A message above 1 MiB makes the read fail, which ends the connection.
    c->ws.read_message_max(1u << 20);
    c->ws.auto_fragment(false);
    c->peer = next_peer++;
    const std::uint32_t peer = c->peer;
    // Captures the id and not `c`: the callback is stored inside the connection's own stream, so a
    // shared pointer here would keep the connection alive for good.
    c->ws.control_callback([this, peer](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) record(peer, FrameKind::Close);
    });
    conns[peer] = c;
    {
      std::lock_guard lk(mu);
      ever_up.push_back(peer);
      up.push_back(peer);
      cv.notify_all();
    }
    // Beast allows one read and one write at a time on a stream. A single writer taking everything
    // from the queue keeps to that, whoever enqueues.
    c->writer = start([this, c] { return writer(c); }, "signal server: writer");
    keep(start([this, c] { return join_deadline(c); }, "signal server: join deadline"));

    for (;;) {
      // A flood is read no faster than the slowest reader of the room takes it.
      while (!c->closed && congested(*c)) {
        co_await drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // A server that stops reading: the socket stays open, what the client sends waits
      // in the buffers.
      while (!c->closed && reading_stopped()) {
        // Polled, because `set_stop_reading` only changes a flag under the mutex and wakes nobody.
        asio::steady_timer pause(c->ws.get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed) break;
      beast::flat_buffer buf;
      co_await c->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto d = buf.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      sig::Bytes bytes(p, p + d.size());
      bool binary = c->ws.got_binary();
      // Recorded before the drop switch and the decoder see it, so ignored, undecodable and text
      // frames appear in the record too. Only binary frames are handled.
      record(peer, binary ? FrameKind::Binary : FrameKind::Text, bytes);
      bool drop;
      {
        std::lock_guard lk(mu);
        drop = drop_in;
      }
      if (binary && !drop) handle(*c, bytes);
    }
    end(*c);
  }

  // Closes `c` when it has not opened or joined a room by the join time-out.
  asio::awaitable<void> join_deadline(std::shared_ptr<Conn> c) {
    c->join_timer.expires_after(opt.join_timeout);
    boost::system::error_code ec;
    co_await c->join_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Entering a room does not stop the timer; it runs out and finds `room` set. If the connection
    // ended first, the cancelled wait returns here with `closed` set.
    if (c->closed || c->room) co_return;
    auto& sock = beast::get_lowest_layer(c->ws).socket();
    sock.close(ec);  // the session's read fails and ends the connection
  }

  bool reading_stopped() {
    std::lock_guard lk(mu);
    return stop_reading;
  }

  // Whether `c`, or a member of its room, has more queued than the bound.
  bool congested(const Conn& c) const {
    // Tested apart from the room because a client outside any room can still fill its own queue,
    // with pongs for example.
    if (c.out_bytes > opt.send_queue_bytes) return true;
    if (!c.room) return false;
    auto r = rooms.find(*c.room);
    if (r == rooms.end()) return false;
    for (auto m : r->second.members) {
      auto it = conns.find(m);
      if (it != conns.end() && it->second->out_bytes > opt.send_queue_bytes) return true;
    }
    return false;
  }

  // Reached from both the session and the writer; the first call does the work and later ones
  // return. The caller must hold a shared pointer to the connection, since erasing it from `conns`
  // drops the map's reference.
  void end(Conn& c) {
    if (c.closed) return;
    // Set before the timers are cancelled, so that the coroutines they wake see it and stop.
    c.closed = true;
    c.wake.cancel();
    c.write_timer.cancel();
    c.join_timer.cancel();
    c.outq.clear();
    c.out_bytes = 0;
    // Readers may be waiting on this connection's queue, which no longer counts.
    drained.cancel();
    conns.erase(c.peer);
    if (c.room) {
      auto it = rooms.find(*c.room);
      if (it != rooms.end()) {
        Room& r = it->second;
        r.members.erase(c.peer);
        if (r.opener_peer == c.peer) r.opener_peer.reset();
        for (auto m : r.members) send_to(m, sig::SPeerLeft{c.peer});
        // The opener's key goes with the room, so once it is empty a different key may open the
        // same id.
        if (r.members.empty()) rooms.erase(it);
      }
    }
    {
      std::lock_guard lk(mu);
      std::erase(up, c.peer);
    }
    // Comes after the removal from `up`, so a test that waits for Ended no longer finds the peer
    // in `peers()`.
    record(c.peer, FrameKind::Ended);
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    asio::steady_timer pause(ioc);
    for (;;) {
      // A cancel that arrives while the writer is busy wakes nobody, but nothing is lost: the
      // queue is examined before each wait.
      while (c->outq.empty() && !c->closed) {
        boost::system::error_code ec;
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (c->closed) co_return;
      // Moved out of the queue because `end` may clear the queue while this write is still using
      // the buffer.
      Outgoing o = std::move(c->outq.front());
      c->outq.pop_front();
      const bool was_full = c->out_bytes > opt.send_queue_bytes;
      c->out_bytes -= o.data.size();
      // Readers are woken only when the count crosses the bound. With a bound of 100, going from
      // 120 to 90 wakes them and going from 90 to 60 does not. The frame being written is no
      // longer counted.
      if (was_full && c->out_bytes <= opt.send_queue_bytes) drained.cancel();
      std::chrono::milliseconds d;
      bool drop;
      {
        std::lock_guard lk(mu);
        d = delay;
        drop = drop_out;
      }
      // The delay applies to each frame in turn: with 50 ms, three queued frames leave after about
      // 50, 100 and 150 ms.
      if (d.count() > 0) {
        boost::system::error_code ec;
        pause.expires_after(d);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (c->closed) co_return;
      }
      // Dropping affects data frames only; a scripted close still goes out.
      if (drop && o.kind != OutKind::Close) continue;
      boost::system::error_code ec;
      arm_write_timer(c);
      switch (o.kind) {
        case OutKind::Binary:
        case OutKind::Text:
          c->ws.binary(o.kind == OutKind::Binary);
          co_await c->ws.async_write(asio::buffer(o.data), asio::redirect_error(asio::use_awaitable, ec));
          break;
        case OutKind::Close:
          co_await c->ws.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
          break;
      }
      // Cancelling cannot call back an expiry that is already queued to run. If the write was
      // armed as generation 1, this makes it 2, and the late handler sees the mismatch and leaves
      // the socket alone.
      ++c->write_generation;
      c->write_timer.cancel();
      if (ec) {
        // A failed or timed-out write: the client is gone or does not read.
        close_socket(*c);
        // The closed socket also fails the session's pending read; its own call to `end` then does
        // nothing.
        end(*c);
        co_return;
      }
    }
  }

  void arm_write_timer(const std::shared_ptr<Conn>& c) {
    const std::uint64_t generation = ++c->write_generation;
    c->write_timer.expires_after(opt.write_timeout);
    c->write_timer.async_wait([this, c, generation](boost::system::error_code ec) {
      if (!ec && c->write_generation == generation) close_socket(*c);
    });
  }

  // Closes the TCP socket beneath TLS and WebSocket, with no closing handshake in either, so it
  // cannot block on a client that has stopped reading.
  static void close_socket(Conn& c) {
    boost::system::error_code ec;
    beast::get_lowest_layer(c.ws).socket().close(ec);
  }

  // Applies no limit of its own: the queue is held down by `congested`, which pauses the readers
  // that feed it. Frames queued by a test can exceed the bound.
  void enqueue(Conn& c, Outgoing o) {
    if (c.closed) return;
    c.out_bytes += o.data.size();
    c.outq.push_back(std::move(o));
    c.wake.cancel();
  }

  bool send_to(std::uint32_t peer, const sig::ServerMsg& m) {
    auto it = conns.find(peer);
    if (it == conns.end()) return false;
    enqueue(*it->second, {OutKind::Binary, sig::write_server(m)});
    return true;
  }

  std::vector<std::uint32_t> others(const Room& r, std::uint32_t self) const {
    std::vector<std::uint32_t> v;
    for (auto m : r.members)
      if (m != self) v.push_back(m);
    return v;
  }

  void enter(Conn& c, const sig::RoomId& id, Room& r) {
    // Collected before the insertion. If peer 3 enters a room of 1 and 2, it is welcomed with the
    // list 1, 2, and those two are each told that 3 joined.
    auto peers = others(r, c.peer);
    r.members.insert(c.peer);
    c.room = id;
    send_to(c.peer, sig::SWelcome{c.peer, peers, std::nullopt});
    for (auto m : peers) send_to(m, sig::SPeerJoined{c.peer});
  }

  void handle(Conn& c, const sig::Bytes& bytes) {
    auto decoded = sig::read_client(bytes);
    // An undecodable message gets no answer and the connection stays open.
    if (std::holds_alternative<sig::DecodeFailure>(decoded)) return;
    auto& msg = std::get<sig::ClientMsg>(decoded);
    std::optional<std::uint32_t> forced;
    {
      std::lock_guard lk(mu);
      forced = forced_error;
    }
    // A scripted error replaces opens and joins before any state changes; relays, pings and admits
    // work as usual.
    if (forced && (std::holds_alternative<sig::CJoin>(msg) || std::holds_alternative<sig::COpen>(msg))) {
      send_to(c.peer, sig::SError{*forced});
      return;
    }
    if (auto* j = std::get_if<sig::CJoin>(&msg)) {
      if (c.room) return send_error(c, 2);
      auto it = rooms.find(j->room);
      // A room whose opener has left refuses joins with the same code as an unknown room, even
      // while other members remain.
      if (it == rooms.end() || !it->second.opener_peer) return send_error(c, 8);
      enter(c, j->room, it->second);
    } else if (auto* o = std::get_if<sig::COpen>(&msg)) {
      if (c.room) return send_error(c, 2);
      std::uint64_t now = opt.unix_now ? opt.unix_now() : system_unix_now();
      // The times are unsigned, so the smaller is subtracted from the larger. With now at 1000, a
      // request stamped 700 passes and one stamped 699 is refused.
      std::uint64_t diff = now > o->time ? now - o->time : o->time - now;
      if (diff > 300) return send_error(c, 3);
      std::vector<std::uint8_t> signed_bytes(opt.open_label.begin(), opt.open_label.end());
      signed_bytes.insert(signed_bytes.end(), o->room.begin(), o->room.end());
      // The signed bytes are the label, the room id and the time as eight bytes, lowest first:
      // 0x0102 becomes 02 01 and six zero bytes. The client must sign exactly this layout.
      for (int i = 0; i < 8; ++i) signed_bytes.push_back(static_cast<std::uint8_t>(o->time >> (8 * i)));
      if (!verify_ed25519(o->key, signed_bytes.data(), signed_bytes.size(), o->signature)) return send_error(c, 2);
      auto it = rooms.find(o->room);
      // Only the key that opened an existing room can open it again. The new connection then takes
      // over as opener, and an earlier one that is still connected stays on as an ordinary member.
      if (it != rooms.end() && it->second.opener != o->key) return send_error(c, 2);
      Room& r = rooms[o->room];
      r.opener = o->key;
      r.opener_peer = c.peer;
      enter(c, o->room, r);
      send_to(c.peer, sig::SMediaRoom{opt.media_url, mint_media_token(opt.media_secret, o->room, o->key)});
    } else if (auto* rl = std::get_if<sig::CRelay>(&msg)) {
      if (!c.room) return;
      // `at` finds the room because a connection with `room` set is a member, and a room is erased
      // only when its last member leaves.
      Room& r = rooms.at(*c.room);
      if (rl->to) {
        // A relay addressed to the sender or to a peer outside the room is dropped without an
        // error.
        if (*rl->to != c.peer && r.members.count(*rl->to)) send_to(*rl->to, sig::SRelayed{c.peer, rl->data});
      } else {
        for (auto m : others(r, c.peer)) send_to(m, sig::SRelayed{c.peer, rl->data});
      }
    } else if (std::holds_alternative<sig::CPing>(msg)) {
      send_to(c.peer, sig::SPong{});
    } else if (auto* a = std::get_if<sig::CAdmit>(&msg)) {
      if (!c.room) return;
      Room& r = rooms.at(*c.room);
      // Only the connection that is the opener now can admit, and only a current member. The token
      // names the key given in the request and goes to the admitted peer.
      if (r.opener_peer != c.peer || !r.members.count(a->peer)) return;
      send_to(a->peer, sig::SMediaRoom{opt.media_url, mint_media_token(opt.media_secret, *c.room, a->key)});
    }
  }

  void send_error(Conn& c, std::uint32_t code) { send_to(c.peer, sig::SError{code}); }
};

SignalServer::SignalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<SignalServer>, std::string> SignalServer::start(SignalServerOptions options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ssl.use_certificate_chain(asio::buffer(options.cert_pem), ec);
  if (ec) return std::unexpected("server certificate: " + ec.message());
  impl->ssl.use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("server key: " + ec.message());
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) return std::unexpected("address: " + ec.message());
  tcp::endpoint ep(addr, options.port);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. Listening
  // before the function returns means that clients can connect at once and `port()` is already
  // valid.
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  // Moved only after the certificate, key and address have been read from `options`, and before
  // the accept loop can use `opt`.
  impl->opt = std::move(options);
  // Spawned before the thread starts, so that `run()` finds work and does not return immediately.
  impl->acceptor_task = impl->start([raw = impl.get()] { return raw->accept_loop(); }, "signal server: accept");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<SignalServer>(new SignalServer(std::move(impl)));
}

SignalServer::~SignalServer() {
  // Sockets belong to the server thread, so they are closed there. This has to come before `stop`,
  // after which a posted task would not run and the wait would not end.
  impl_->run_on_thread([this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    for (auto& [peer, c] : impl_->conns) beast::get_lowest_layer(c->ws).socket().close(ec);
    for (auto& s : impl_->stalled) s->close(ec);
    return 0;
  });
  impl_->ioc.stop();
  impl_->thread.join();
  // After the join no other thread touches these containers, so they can be cleared here.
  impl_->conns.clear();
  impl_->stalled.clear();
}

// Asks the socket rather than the options: with a requested port of 0 this is the port the system
// chose.
std::uint16_t SignalServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void SignalServer::answer_with_error(std::optional<std::uint32_t> code) {
  std::lock_guard lk(impl_->mu);
  impl_->forced_error = code;
}
void SignalServer::set_send_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = d;
}
void SignalServer::set_drop_incoming(bool drop) {
  std::lock_guard lk(impl_->mu);
  impl_->drop_in = drop;
}
// A read already in progress still completes, so one more message per connection may be recorded
// and handled after this is switched on.
void SignalServer::set_stop_reading(bool stop) {
  std::lock_guard lk(impl_->mu);
  impl_->stop_reading = stop;
}
void SignalServer::set_drop_outgoing(bool drop) {
  std::lock_guard lk(impl_->mu);
  impl_->drop_out = drop;
}
void SignalServer::set_stall_handshakes(bool stall) {
  std::lock_guard lk(impl_->mu);
  impl_->stall = stall;
}

bool SignalServer::send(std::uint32_t peer, const sig::ServerMsg& message) {
  return send_binary(peer, sig::write_server(message));
}

// True means that the frame was queued, not that it was sent; false means that no such peer is
// connected.
bool SignalServer::send_binary(std::uint32_t peer, sig::Bytes data) {
  return impl_->run_on_thread([&] {
    auto it = impl_->conns.find(peer);
    if (it == impl_->conns.end()) return false;
    impl_->enqueue(*it->second, {OutKind::Binary, std::move(data)});
    return true;
  });
}

bool SignalServer::send_text(std::uint32_t peer, std::string text) {
  return impl_->run_on_thread([&] {
    auto it = impl_->conns.find(peer);
    if (it == impl_->conns.end()) return false;
    impl_->enqueue(*it->second, {OutKind::Text, sig::Bytes(text.begin(), text.end())});
    return true;
  });
}

// The close waits behind frames already queued, and is subject to the send delay.
bool SignalServer::close(std::uint32_t peer) {
  return impl_->run_on_thread([&] {
    auto it = impl_->conns.find(peer);
    if (it == impl_->conns.end()) return false;
    impl_->enqueue(*it->second, {OutKind::Close, {}});
    return true;
  });
}

std::size_t SignalServer::refused_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->refused;
}

bool SignalServer::close_abruptly(std::uint32_t peer) {
  return impl_->run_on_thread([&] {
    auto it = impl_->conns.find(peer);
    if (it == impl_->conns.end()) return false;
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(it->second->ws).socket();
    // A zero linger discards unsent data and sends a reset. The session notices through its failed
    // read and does the usual clean-up.
    sock.set_option(asio::socket_base::linger(true, 0), ec);  // reset, not an orderly end
    sock.close(ec);
    return true;
  });
}

std::vector<ReceivedFrame> SignalServer::frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->recorded;
}

std::size_t SignalServer::dropped_frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->dropped;
}

std::size_t SignalServer::tcp_accepts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepts;
}

std::size_t SignalServer::accept_failures() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accept_failures;
}

// The counts belong to the server thread, so they are summed there instead of under `mu`.
std::size_t SignalServer::queued_bytes() const {
  return impl_->run_on_thread([this] {
    std::size_t n = 0;
    for (const auto& [peer, c] : impl_->conns) n += c->out_bytes;
    return n;
  });
}

std::vector<std::uint32_t> SignalServer::peers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->up;
}

std::size_t SignalServer::peers_ever() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ever_up.size();
}

bool SignalServer::wait_frames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // `pred` runs with `mu` held, so it must not call methods of this server that lock it. It sees
  // only the frames still kept, not those trimmed away.
  return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->recorded); });
}

// `n` counts from 1, so 2 waits for the second peer ever to come up. That peer may have left again
// by the time its id is returned.
std::optional<std::uint32_t> SignalServer::wait_peer(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->ever_up.size() >= n; })) return std::nullopt;
  return impl_->ever_up[n - 1];
}

bool SignalServer::wait_tcp_accepts(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->accepts >= n; });
}

}  // namespace vokari::testkit
