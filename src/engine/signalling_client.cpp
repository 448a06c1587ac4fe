#include "src/engine/signalling_client.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "src/engine/signal_address.h"
#include "utils/async/spawn.h"
#include "utils/log.h"
#include "utils/net/ws_link.h"
#include "utils/tls_roots.h"

namespace vokari::engine {

namespace asio = boost::asio;

struct SignallingTls::Impl {
  std::shared_ptr<asio::ssl::context> ctx;
};

SignallingTls::SignallingTls(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignallingTls::~SignallingTls() = default;

std::expected<std::shared_ptr<SignallingTls>, std::string> SignallingTls::create(
    const std::vector<std::string>& extra_ca_pem) {
  auto ctx = tls::make_client_context(extra_ca_pem);
  if (!ctx) return std::unexpected(ctx.error());
  return std::shared_ptr<SignallingTls>(
      new SignallingTls(std::make_unique<Impl>(Impl{std::make_shared<asio::ssl::context>(std::move(*ctx))})));
}

namespace {

using net::WsLink;

// Why the connection ended, at the default level: a call that fails to connect or loses
// its server says why in the log.
void log_closed(std::string_view why) {
  log::logger("senal").warn("conexión con el servidor de señalización: {}", why);
}

// The one reader: hands every binary message of at most the decoding limit that decodes
// to the task; drops everything else. Ends (closing `to_task`) when reading fails.
asio::awaitable<void> read_loop(std::shared_ptr<WsLink> link, rt::QueueSender<signal::ServerMessage> to_task) {
  for (;;) {
    auto m = co_await link->read();
    if (!m) co_return;
    if (!m->binary || m->data.size() > kMaxServerMessage) continue;
    auto decoded = signal::decode_server_message(
        proto::ByteView(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
    if (decoded) to_task.send(std::move(*decoded));
  }
}

asio::awaitable<bool> write_message(WsLink& link, const signal::ClientMessage& m) {
  proto::Bytes bytes = signal::encode_client_message(m);  // encoding into memory cannot fail
  co_return (co_await link.write(std::string(bytes.begin(), bytes.end()))).has_value();
}

// The connection's other coroutines: the connecting attempt and the reader. However the
// task ends, cancellation included, `close` ends them and waits until they have: the
// socket is closed (so the server sees the peer go), and no coroutine of the connection
// outlives its task.
struct Connection {
  std::shared_ptr<WsLink> link;
  rt::JoinHandle<std::expected<void, net::NetError>> connecting;
  rt::JoinHandle<void> reader;

  // Called with the task's cancellation state reset, so that the waits run to their end.
  asio::awaitable<void> close() {
    link->abort();
    connecting.abort();
    reader.abort();
    (void)co_await connecting.join();
    (void)co_await reader.join();
  }
};

asio::awaitable<void> serve(Connection& running, WssAddress addr, rt::QueueSender<CallEvent>& events,
                            rt::QueueReceiver<signal::ClientMessage>& outbound, rt::Clock& clock) {
  const std::shared_ptr<WsLink>& link = running.link;

  // Connecting, raced against the limit. The attempt runs as its own coroutine so that
  // giving up only has to close the socket. A failure is reported unless the engine has
  // closed the queue meanwhile: then it has moved on, and the task ends without a word.
  {
    running.connecting = rt::spawn_on(
        link->strand(), [link, a = std::move(addr)]() { return link->open(a, a.target); }, "signal-connect");
    rt::Sleep limit(clock, kSignalConnectLimit);
    auto first = co_await rt::select(running.connecting, limit);
    const auto* opened = first.index() == 0 ? &std::get<0>(first) : nullptr;
    if (!opened || !*opened || !**opened) {
      if (!outbound.senders_gone()) {
        log_closed(!opened    ? std::string("sin respuesta a tiempo")
                   : !*opened ? std::string("intento cancelado")
                              : "no se pudo conectar: " + (**opened).error().text());
        events.send(SignalClosed{});
      }
      co_return;
    }
  }

  auto [in_tx, in_rx] = rt::make_queue<signal::ServerMessage>();
  running.reader = rt::spawn_on(link->strand(), read_loop(link, std::move(in_tx)), "signal-reader");
  rt::Interval keep_alive(clock, kSignalKeepAlive);
  // Armed by a keep-alive Ping, disarmed by any message from the server (its Pong
  // included): a Ping left without any answer for the limit means the server is gone.
  // Counting from the Ping rather than from the last message keeps a long pause of this
  // side's own (a suspended machine) from reading as a dead server.
  const auto disarmed = [&clock] { return clock.now() + std::chrono::hours(24 * 365); };
  rt::Sleep silence(clock, disarmed());
  bool awaiting_answer = false;

  // Runs until the engine closes the queue (a clean close) or the connection is lost.
  for (;;) {
    auto next = co_await rt::select(outbound, in_rx, keep_alive, silence);
    bool sent = true;
    switch (next.index()) {
      case 0: {
        auto& message = std::get<0>(next);
        if (!message) {
          // The engine closed the queue and everything in it went out.
          co_await link->close();
          co_return;
        }
        sent = co_await write_message(*link, *message);
        break;
      }
      case 1: {
        auto& message = std::get<1>(next);
        if (!message) {  // the stream ended or reading failed
          sent = false;
          break;
        }
        silence.reset(disarmed());
        awaiting_answer = false;
        events.send(Server{std::move(*message)});
        break;
      }
      case 2:
        if (!awaiting_answer) {
          silence.reset(clock.now() + kSignalSilenceLimit);
          awaiting_answer = true;
        }
        sent = co_await write_message(*link, signal::Ping{});
        break;
      case 3:  // a dead server, or a dead path to it
        sent = false;
        break;
    }
    if (!sent) break;
  }
  log_closed("se perdió la conexión");
  events.send(SignalClosed{});
}

asio::awaitable<void> run(std::shared_ptr<WsLink> link, std::expected<WssAddress, net::NetError> addr,
                          rt::QueueSender<CallEvent> events, rt::QueueReceiver<signal::ClientMessage> outbound,
                          rt::Clock& clock) {
  if (!addr) {
    log_closed("dirección no válida: " + addr.error().text());
    events.send(SignalClosed{});
    co_return;
  }
  Connection running{std::move(link), {}, {}};
  // Ended by cancellation or failure, the connection's coroutines are still ended and
  // waited for before the task ends the same way.
  std::exception_ptr ended_by;
  try {
    co_await serve(running, std::move(*addr), events, outbound, clock);
  } catch (...) {
    ended_by = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await running.close();
  if (ended_by) std::rethrow_exception(ended_by);
}

}  // namespace

asio::awaitable<void> signalling_client_task(std::string address, rt::QueueSender<CallEvent> events,
                                             rt::QueueReceiver<signal::ClientMessage> outbound,
                                             std::shared_ptr<SignallingTls> tls, rt::Clock& clock) {
  // Everything of one connection runs on one strand of its own. When this task is
  // cancelled, so is the connection's.
  if (!tls) {
    log_closed("sin autoridades de confianza para TLS");
    events.send(SignalClosed{});
    co_return;
  }
  auto link = WsLink::make(co_await asio::this_coro::executor, tls->impl().ctx, kSignalReadLimit);
  auto task =
      rt::spawn_on(link->strand(), run(link, parse_wss_address(address), std::move(events), std::move(outbound), clock),
                   "signalling");
  // Cancelled, this task asks the connection to stop and still waits until it has.
  std::exception_ptr ended_by;
  try {
    (void)co_await task.join();
  } catch (...) {
    ended_by = std::current_exception();
  }
  if (ended_by) {
    co_await asio::this_coro::reset_cancellation_state();
    task.abort();
    (void)co_await task.join();
    std::rethrow_exception(ended_by);
  }
}

}  // namespace vokari::engine
