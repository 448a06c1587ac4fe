// The only translation unit of the media-server signalling client that sees Beast.
#include "rtc_engine/signal/ws_link.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vokari::rtc {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Makes each awaited operation yield its error code as the first element of a tuple instead of
// throwing, so the methods below turn failures into `std::unexpected` values with structured
// bindings.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

class BeastLink final : public WsLink, public std::enable_shared_from_this<BeastLink> {
 public:
  // The resolver and the stream are built on the same strand, so their completions run there one
  // at a time. `strand_` and `tls_` must stay declared ahead of them, because members are
  // initialized in declaration order and both are used to construct `ws_`.
  BeastLink(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> tls, std::size_t max_message)
      : strand_(asio::make_strand(rt::detail::base_executor(ex))),
        tls_(std::move(tls)),
        resolver_(strand_),
        ws_(strand_, *tls_),
        max_message_(max_message) {}

  const asio::strand<asio::any_io_executor>& strand() const override { return strand_; }

  asio::awaitable<std::expected<void, WsOpenError>> open(WsTarget t) override {
    // Status 0 marks a failure without a declined upgrade: resolving, TCP, TLS or a broken
    // handshake.
    auto fail = [](std::string text) { return std::unexpected(WsOpenError{0, std::move(text)}); };
    auto [ec, results] = co_await resolver_.async_resolve(t.host, t.port, kTok);
    if (ec) co_return fail("resolve: " + ec.message());
    auto [ec2, ep] = co_await beast::get_lowest_layer(ws_).async_connect(results, kTok);
    if (ec2) co_return fail("connect: " + ec2.message());
    (void)ep;

    SSL* s = ws_.next_layer().native_handle();
    error_code addr_ec;
    asio::ip::make_address(t.host, addr_ec);
    if (!addr_ec) {
      // An address: the certificate must name it as an IP address.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str()) != 1) co_return fail("bad address");
    } else {
      // The first call sends the name in the TLS handshake so that the server can pick its
      // certificate, the second makes verification compare the certificate with it. Both have to
      // be set before the handshake starts.
      if (SSL_set_tlsext_host_name(s, t.host.c_str()) != 1 || SSL_set1_host(s, t.host.c_str()) != 1)
        co_return fail("bad host name");
    }
    // With peer verification on, a certificate that fails the chain or the host check set above
    // ends the handshake with an error; without it an OpenSSL client would carry on.
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    auto [ec3] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kTok);
    if (ec3) co_return fail("tls: " + ec3.message());

    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);  // also bounds the closing handshake
    // With no idle limit and no automatic pings, a silent server does not fail a pending read
    // here. Noticing the silence is left to the user of the link.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The decorator runs while the upgrade request is built, inside `async_handshake` below, so it
    // must be installed before that call. It holds its own copy of the token.
    ws_.set_option(websocket::stream_base::decorator([token = t.bearer_token](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
      req.set(http::field::user_agent, "vokari");
    }));
    // Bounds how much one incoming message can make `buffer_` grow; a longer one fails the read.
    ws_.read_message_max(max_message_);
    ws_.binary(true);
    websocket::response_type res;
    auto [ec4] = co_await ws_.async_handshake(res, t.host + ":" + t.port, t.target, kTok);
    if (ec4) {
      // In this case `res` holds the server's HTTP reply. A 404, for instance, comes back as
      // `http_status` 404 with the text "refused with HTTP status 404", which lets the caller tell
      // a refusal from a lost connection.
      if (ec4 == websocket::error::upgrade_declined)
        co_return std::unexpected(WsOpenError{static_cast<int>(res.result_int()),
                                              "refused with HTTP status " + std::to_string(res.result_int())});
      co_return fail("websocket handshake: " + ec4.message());
    }
    co_return std::expected<void, WsOpenError>{};
  }

  asio::awaitable<std::expected<std::string, std::string>> read() override {
    for (;;) {
      // `async_read` appends to the buffer, so it is emptied for each message; otherwise a skipped
      // text message would be glued to the front of the next binary one.
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, kTok);
      if (ec) co_return std::unexpected(ec == websocket::error::closed ? std::string("closed by the server") : ec.message());
      (void)n;
      if (ws_.got_text()) continue;
      co_return beast::buffers_to_string(buffer_.data());
    }
  }

  // `message` is taken by value because `asio::buffer` only points into it: the string lives in
  // the coroutine's frame until the write has finished.
  asio::awaitable<std::expected<void, std::string>> write(std::string message) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), kTok);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<void> close() override {
    // Does nothing before the WebSocket handshake has succeeded or once the stream has closed. The
    // error code in the returned tuple is dropped.
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, kTok);
  }

  void abort() override {
    // Posted to the strand because the resolver and the socket may be touched only there; the
    // captured pointer keeps the link alive until then. Cancelling the resolver covers an `open`
    // that is still looking up the name, closing the socket covers the later stages.
    asio::post(strand_, [self = shared_from_this()] {
      self->resolver_.cancel();
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  using error_code = boost::system::error_code;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  websocket::stream<ssl::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::size_t max_message_;
};

}  // namespace

std::shared_ptr<WsLink> WsLink::make(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls,
                                     std::size_t max_message) {
  return std::make_shared<BeastLink>(executor, std::move(tls), max_message);
}

}  // namespace vokari::rtc
