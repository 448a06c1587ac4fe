// The only translation unit of the engine that sees the WebSocket library.
#include "src/engine/signalling_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/ssl.h>

#include "src/engine/signal_address.h"
#include "utils/async/spawn.h"
#include "utils/tls_roots.h"

namespace vokari::engine {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct SignallingTls::Impl {
  explicit Impl(asio::ssl::context c) : ctx(std::move(c)) {}
  asio::ssl::context ctx;
};

SignallingTls::SignallingTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignallingTls::~SignallingTls() = default;

std::expected<std::shared_ptr<SignallingTls>, std::string> SignallingTls::create(
    const std::vector<std::string>& extra_ca_pem) {
  auto ctx = tls::make_client_context(extra_ca_pem);
  if (!ctx) return std::unexpected(ctx.error());
  return std::shared_ptr<SignallingTls>(new SignallingTls(std::make_unique<Impl>(std::move(*ctx))));
}

namespace {

using WsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// One connection's network objects, shared by the task and its reader; every coroutine
// that touches them runs on the task's strand.
struct Connection {
  Connection(const asio::any_io_executor& ex, std::shared_ptr<SignallingTls> t)
      : tls(std::move(t)), resolver(ex), ws(ex, tls->impl().ctx) {}

  // Stops whatever is under way: pending operations end with an error.
  void abort() {
    aborted = true;
    resolver.cancel();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  std::shared_ptr<SignallingTls> tls;
  tcp::resolver resolver;
  WsStream ws;
  bool aborted = false;
};

constexpr auto kNoThrow = [](boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

// TCP, TLS (peer verified, host name checked) and the WebSocket handshake.
asio::awaitable<void> connect(std::shared_ptr<Connection> c, WssAddress addr, rt::OneshotSender<bool> done) {
  boost::system::error_code ec;
  auto results = co_await c->resolver.async_resolve(addr.host, addr.port, kNoThrow(ec));
  if (ec || c->aborted) co_return (void)done.send(false);

  co_await beast::get_lowest_layer(c->ws).async_connect(results, kNoThrow(ec));
  if (ec || c->aborted) co_return (void)done.send(false);
  beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ec);

  auto& tls_stream = c->ws.next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(addr.host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), addr.host.c_str()))
    co_return (void)done.send(false);
  tls_stream.set_verify_mode(asio::ssl::verify_peer);
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(addr.host));
  co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kNoThrow(ec));
  if (ec || c->aborted) co_return (void)done.send(false);

  // A plain handshake: no headers beyond what the protocol needs.
  c->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  c->ws.read_message_max(kSignalReadLimit);
  co_await c->ws.async_handshake(addr.host_header, addr.target, kNoThrow(ec));
  if (ec || c->aborted) co_return (void)done.send(false);
  done.send(true);
}

// The one reader: hands every binary message of at most the decoding limit that decodes
// to the task; drops everything else. Ends (closing `to_task`) when reading fails.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> c, rt::QueueSender<ServerMessage> to_task) {
  for (;;) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await c->ws.async_read(buf, kNoThrow(ec));
    if (ec || c->aborted) co_return;
    if (!c->ws.got_binary() || buf.size() > kMaxServerMessage) continue;
    auto data = buf.cdata();
    auto decoded = decode_server_message(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (decoded) to_task.send(std::move(*decoded));
  }
}

asio::awaitable<bool> write_message(Connection& c, const ClientMessage& m) {
  Bytes bytes = encode_client_message(m);  // encoding into memory cannot fail
  c.ws.binary(true);
  boost::system::error_code ec;
  co_await c.ws.async_write(asio::buffer(bytes), kNoThrow(ec));
  co_return !ec;
}

// Ends whatever of the connection is still running when the task ends in any way,
// cancellation included: the socket is closed (so the server sees the peer go) and the
// connection's other coroutines are stopped.
struct CloseOnExit {
  std::shared_ptr<Connection> conn;
  rt::JoinHandle<void> connecting, reader;
  ~CloseOnExit() {
    conn->abort();
    connecting.abort();
    reader.abort();
  }
};

asio::awaitable<void> run(asio::strand<asio::any_io_executor> strand, std::string address,
                          rt::QueueSender<CallEvent> events, rt::QueueReceiver<ClientMessage> outbound,
                          std::shared_ptr<SignallingTls> tls, rt::Clock& clock) {
  auto addr = parse_wss_address(address);
  if (!addr || !tls) {
    events.send(SignalClosed{});
    co_return;
  }
  CloseOnExit running{std::make_shared<Connection>(strand, std::move(tls)), {}, {}};
  auto& conn = running.conn;

  // Connecting, raced against the limit. The attempt runs as its own coroutine so that
  // giving up only has to close the socket. A failure is reported unless the engine has
  // closed the queue meanwhile: then it has moved on, and the task ends without a word.
  {
    auto [done_tx, done_rx] = rt::make_oneshot<bool>();
    running.connecting = rt::spawn_on(strand, connect(conn, std::move(*addr), std::move(done_tx)), "signal-connect");
    rt::Sleep limit(clock, kSignalConnectLimit);
    auto first = co_await rt::select(done_rx, limit);
    if (first.index() != 0 || !std::get<0>(first).value_or(false)) {
      if (!outbound.senders_gone()) events.send(SignalClosed{});
      co_return;
    }
  }

  // Open: after the opening handshake, Beast's handshake timer bounds the close handshake.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(5);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  conn->ws.set_option(t);

  auto [in_tx, in_rx] = rt::make_queue<ServerMessage>();
  running.reader = rt::spawn_on(strand, read_loop(conn, std::move(in_tx)), "signal-reader");
  rt::Interval keep_alive(clock, kSignalKeepAlive);

  // Runs until the engine closes the queue (a clean close) or the connection is lost.
  for (;;) {
    auto next = co_await rt::select(outbound, in_rx, keep_alive);
    bool sent = true;
    switch (next.index()) {
      case 0: {
        auto& message = std::get<0>(next);
        if (!message) {
          // The engine closed the queue and everything in it went out.
          boost::system::error_code ec;
          co_await conn->ws.async_close(websocket::close_code::normal, kNoThrow(ec));
          co_return;
        }
        sent = co_await write_message(*conn, *message);
        break;
      }
      case 1: {
        auto& message = std::get<1>(next);
        if (!message) {  // the stream ended or reading failed
          sent = false;
          break;
        }
        events.send(Server{std::move(*message)});
        break;
      }
      case 2:
        sent = co_await write_message(*conn, Ping{});
        break;
    }
    if (!sent) break;
  }
  events.send(SignalClosed{});
}

}  // namespace

asio::awaitable<void> signalling_client_task(std::string address, rt::QueueSender<CallEvent> events,
                                             rt::QueueReceiver<ClientMessage> outbound,
                                             std::shared_ptr<SignallingTls> tls, rt::Clock& clock) {
  // Everything of one connection runs on one strand of its own. When this task is
  // cancelled, so is the connection's.
  auto strand = asio::make_strand(rt::detail::base_executor(co_await asio::this_coro::executor));
  auto task = rt::spawn_on(
      strand, run(strand, std::move(address), std::move(events), std::move(outbound), std::move(tls), clock),
      "signalling");
  struct AbortOnExit {
    rt::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{task};
  (void)co_await task.join();
}

}  // namespace vokari::engine
