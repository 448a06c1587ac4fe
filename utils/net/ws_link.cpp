// The only translation unit of the program's clients that sees the WebSocket library.
#include "utils/net/ws_link.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "utils/net/tls_client.h"

namespace vokari::net {
namespace {

namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation return its error code as the first tuple element instead of throwing.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// Resolver and stream are built on the strand, and abort() posts to it, so `aborted_` needs no
// lock. The object must be owned by a shared_ptr, because abort() calls shared_from_this().
class BeastLink final : public WsLink, public std::enable_shared_from_this<BeastLink> {
 public:
  BeastLink(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> tls, std::size_t max_message)
      : strand_(asio::make_strand(rt::detail::base_executor(ex))),
        tls_(std::move(tls)),
        resolver_(strand_),
        ws_(strand_, *tls_),
        max_message_(max_message) {}

  const asio::strand<asio::any_io_executor>& strand() const override { return strand_; }

  asio::awaitable<std::expected<void, NetError>> open(WssAddress a, std::string target,
                                                      std::string bearer_token) override {
    using K = NetError::Kind;
    // An abort shows up as some library error from the cancelled step; the flag takes precedence,
    // so the caller sees Aborted instead.
    auto fail = [this](K kind, const error_code& ec) {
      return std::unexpected(aborted_ ? NetError{K::Aborted, 0, {}} : NetError{kind, 0, ec.message()});
    };
    auto [ec, results] = co_await resolver_.async_resolve(a.host, a.port, kTok);
    // The flag is tested even without an error: an abort can run after the resolve succeeded but
    // before this coroutine resumes. Going on would then connect a link that was already aborted.
    if (ec || aborted_) co_return fail(K::Resolve, ec);
    // Tries the resolved endpoints in turn until one connects.
    auto [ec2, ep] = co_await beast::get_lowest_layer(ws_).async_connect(results, kTok);
    if (ec2 || aborted_) co_return fail(K::Connect, ec2);
    (void)ep;
    error_code ignored;
    // Sends small messages at once rather than holding them back to be merged; a failure here does
    // not stop the connection from working.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

    auto secured = co_await tls_client_handshake(ws_.next_layer(), a.host);
    if (aborted_) co_return std::unexpected(NetError{K::Aborted, 0, {}});
    if (!secured) co_return std::unexpected(std::move(secured.error()));

    // Beast calls this while it builds the upgrade request, so it has to be set before
    // async_handshake.
    ws_.set_option(websocket::stream_base::decorator([token = std::move(bearer_token)](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    ws_.read_message_max(max_message_);
    ws_.binary(true);
    websocket::response_type res;
    auto [ec4] = co_await ws_.async_handshake(res, a.host_header, target, kTok);
    // A declined upgrade still fills `res`, so a 401 answer becomes Refused with http_status 401.
    if (ec4 == websocket::error::upgrade_declined)
      co_return std::unexpected(NetError{K::Refused, static_cast<int>(res.result_int()), {}});
    if (ec4 || aborted_) co_return fail(K::Handshake, ec4);

    // Open: the handshake timer now bounds the closing handshake.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    // With no idle limit and no pings, a quiet connection stays open and a read waits until a
    // message, an error or an abort.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    co_return std::expected<void, NetError>{};
  }

  asio::awaitable<std::expected<WsMessage, NetError>> read() override {
    // async_read appends to the buffer, so without this each message would begin with the previous
    // one.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTok);
    (void)n;
    if (ec == websocket::error::closed) co_return std::unexpected(NetError{NetError::Kind::Closed, 0, {}});
    if (ec) co_return std::unexpected(NetError{NetError::Kind::Read, 0, ec.message()});
    co_return WsMessage{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
  }

  asio::awaitable<std::expected<void, NetError>> write(std::string message) override {
    // The buffer only points into `message`; taking that by value keeps the bytes alive in the
    // coroutine frame until the write ends.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), kTok);
    (void)n;
    if (ec) co_return std::unexpected(NetError{NetError::Kind::Write, 0, ec.message()});
    co_return std::expected<void, NetError>{};
  }

  asio::awaitable<void> close() override {
    // Does nothing on a link that never finished its handshake or is already closed.
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::normal, kTok);
  }

  void abort() override {
    // Posted because the caller may be on another thread; `self` keeps the link alive until the
    // handler runs. The flag is never cleared, so an aborted link cannot be opened again.
    asio::post(strand_, [self = shared_from_this()] {
      self->aborted_ = true;
      self->resolver_.cancel();
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  // Order matters: the strand and the TLS context are declared first because the resolver and the
  // stream are constructed from them.
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  websocket::stream<ssl::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
  std::size_t max_message_;
  bool aborted_ = false;  // on the strand
};

}  // namespace

std::shared_ptr<WsLink> WsLink::make(const asio::any_io_executor& executor, std::shared_ptr<ssl::context> tls,
                                     std::size_t max_message) {
  return std::make_shared<BeastLink>(executor, std::move(tls), max_message);
}

}  // namespace vokari::net
