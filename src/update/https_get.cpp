#include "src/update/https_get.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <exception>
#include <utility>

#include "platform/net/socket_interrupt.h"
#include "utils/net/tls_client.h"
#include "utils/tls_roots.h"

namespace vokari::update {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Result = std::expected<void, UpdateError>;
using Kind = net::NetError::Kind;
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The Host header: an IPv6 literal in brackets, the port when it is not the default one.
std::string host_header(const DownloadHost& from) {
  std::string out = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
  if (from.port != "443") out += ":" + from.port;
  return out;
}

// Ends a blocking read on a socket once its time is up or the caller asks to stop, by
// shutting the socket down under it. Arming and disarming per piece cost a lock, not a
// wake-up: the watchdog sleeps towards the limit it last saw and, waking there, looks at
// the current one; it is woken early only for a limit before the one it sleeps towards.
class Watchdog {
 public:
  Watchdog(int fd, std::stop_token stop)
      : thread_([this, fd, stop = std::move(stop)](std::stop_token own) { watch(fd, stop, own); }) {}
  ~Watchdog() {
    thread_.request_stop();
    thread_.join();
  }

  // The running read must end by `due`.
  void arm(Clock::time_point due) {
    std::lock_guard lock(mutex_);
    due_ = due;
    if (due_ < sleeping_until_) changed_.notify_all();
  }
  // The read has returned; why it was ended, when it was.
  std::optional<UpdateError> disarm() {
    std::lock_guard lock(mutex_);
    due_ = Clock::time_point::max();
    return ended_;
  }

 private:
  void watch(int fd, const std::stop_token& stop, const std::stop_token& own) {
    std::stop_callback wake_on_stop(stop, [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    while (!own.stop_requested()) {
      if (stop.stop_requested()) {
        ended_ = UpdateError::of(UpdateError::Kind::Cancelled);
      } else if (Clock::now() >= due_) {
        ended_ = UpdateError::net(net::net_error(Kind::Read, beast::error::timeout));
      }
      if (ended_) {
        platform::interrupt_socket(fd);
        return;
      }
      sleeping_until_ = due_;
      changed_.wait_until(lock, own, sleeping_until_, [&] { return stop.stop_requested() || due_ < sleeping_until_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  Clock::time_point due_ = Clock::time_point::max();
  Clock::time_point sleeping_until_ = Clock::time_point::max();  // what the watchdog waits for
  std::optional<UpdateError> ended_;
  std::jthread thread_;  // last: started once the rest is there
};

// The client context for a set of extra trust anchors, made once per process: making one
// parses every compiled-in root (about 2 MiB and some milliseconds), and a finished
// context serves connections on any thread. The few sets a process uses are kept (the
// program has one host; tests a handful), the oldest going first.
std::expected<std::shared_ptr<ssl::context>, UpdateError> client_context(const std::vector<std::string>& extra_ca_pem) {
  constexpr std::size_t kKept = 4;
  using Entry = std::pair<std::vector<std::string>, std::shared_ptr<ssl::context>>;
  static std::mutex mutex;
  // Never destroyed: a context must not be freed after the TLS library's own clean-up at exit.
  static auto* kept = new std::vector<Entry>();
  std::lock_guard lock(mutex);
  for (const auto& [anchors, context] : *kept) {
    if (anchors == extra_ca_pem) return context;
  }
  auto made = tls::make_client_context(extra_ca_pem);
  if (!made) return std::unexpected(UpdateError::net({Kind::Tls, 0, made.error()}));
  auto context = std::make_shared<ssl::context>(std::move(*made));
  if (kept->size() == kKept) kept->erase(kept->begin());
  kept->emplace_back(extra_ca_pem, context);
  return context;
}

class Exchange {
 public:
  Exchange(const DownloadHost& from, std::string_view target, const GetLimits& limits, const BodyHandler& handler)
      : from_(from), target_(target), limits_(limits), handler_(handler) {
    if (limits.total) deadline_ = Clock::now() + *limits.total;
  }

  asio::awaitable<Result> run(ssl::context& tls) {
    auto ex = co_await asio::this_coro::executor;
    const auto fail = [](Kind kind, const beast::error_code& ec) {
      return std::unexpected(UpdateError::net(net::net_error(kind, ec)));
    };

    // The resolver has no time limit of its own: the overall one is checked after it.
    tcp::resolver resolver(ex);
    auto [ec, endpoints] = co_await resolver.async_resolve(from_.host, from_.port, kTok);
    if (ec) co_return fail(Kind::Resolve, ec);
    if (Clock::now() >= deadline_) co_return fail(Kind::Resolve, beast::error::timeout);

    stream_.emplace(ex, tls);
    auto& stream = *stream_;
    auto& socket = beast::get_lowest_layer(stream);
    arm(socket, limits_.connect);
    auto [ec_connect, endpoint] = co_await socket.async_connect(endpoints, kTok);
    if (ec_connect) co_return fail(Kind::Connect, ec_connect);
    (void)endpoint;

    auto secured = co_await net::tls_client_handshake(stream, from_.host);
    if (!secured) co_return std::unexpected(UpdateError::net(std::move(secured.error())));

    http::request<http::empty_body> request{http::verb::get, target_, 11};
    request.set(http::field::host, host_header(from_));
    request.set(http::field::connection, "close");
    arm(socket, limits_.stall);
    auto [ec_write, written] = co_await http::async_write(stream, request, kTok);
    if (ec_write) co_return fail(Kind::Write, ec_write);
    (void)written;

    auto& parser = parser_;
    parser.body_limit(boost::none);  // counted below
    arm(socket, limits_.stall);
    auto [ec_head, head_bytes] = co_await http::async_read_header(stream, buffer_, parser, kTok);
    if (ec_head) co_return fail(Kind::Read, ec_head);
    (void)head_bytes;
    const unsigned status = parser.get().result_int();
    if (status < 200 || status >= 300)
      co_return std::unexpected(UpdateError::net({Kind::Refused, static_cast<int>(status), {}}));
    if (handler_.start) {
      if (auto error = handler_.start()) co_return std::unexpected(std::move(*error));
    }

    head_read_ = true;
    co_return Result{};
  }

  // The body, read with blocking calls (the loop's reactor adds a poll per wait here,
  // which made the download several times slower than the network): a watchdog thread
  // ends a read that outlasts its limit, or the exchange on `stop`.
  Result read_body(std::stop_token stop) {
    if (!head_read_) return std::unexpected(UpdateError::net({Kind::Read, 0, "no answer"}));
    auto& stream = *stream_;
    auto& parser = parser_;
    Watchdog watchdog(beast::get_lowest_layer(stream).socket().native_handle(), std::move(stop));
    std::vector<std::uint8_t> piece(std::max<std::size_t>(limits_.piece_size, 1));
    std::uint64_t total = 0;
    while (!parser.is_done() && total < limits_.max_body) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), limits_.max_body - total));
      auto& body = parser.get().body();
      body.data = piece.data();
      body.size = want;
      body.more = true;
      watchdog.arm(std::min(Clock::now() + limits_.stall, deadline_));
      beast::error_code ec;
      http::read(stream, buffer_, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (auto ended = watchdog.disarm()) return std::unexpected(std::move(*ended));
      if (ec) return std::unexpected(UpdateError::net(net::net_error(Kind::Read, ec)));
      const std::size_t got = want - parser.get().body().size;
      if (got > 0 && handler_.piece) {
        if (auto error = handler_.piece(std::span<const std::uint8_t>(piece.data(), got)))
          return std::unexpected(std::move(*error));
      }
      total += got;
    }
    return {};
  }

 private:
  // The next step's time limit, never past the overall one.
  void arm(beast::tcp_stream& socket, std::chrono::milliseconds step) {
    socket.expires_at(std::min(Clock::now() + step, deadline_));
  }

  const DownloadHost& from_;
  std::string target_;
  const GetLimits& limits_;
  const BodyHandler& handler_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<ssl::stream<beast::tcp_stream>> stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  bool head_read_ = false;
};

}  // namespace

std::expected<void, UpdateError> https_get(const DownloadHost& from, std::string_view target, const GetLimits& limits,
                                           const BodyHandler& handler, std::stop_token stop) {
  auto tls = client_context(from.extra_ca_pem);
  if (!tls) return std::unexpected(tls.error());
  // The exchange lives on this thread's own loop; the context outlives it.
  asio::io_context loop(1);
  Exchange exchange(from, target, limits, handler);
  std::optional<Result> result;
  asio::co_spawn(loop, exchange.run(**tls), [&result](std::exception_ptr error, Result r) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        result = std::unexpected(UpdateError::net({Kind::Read, 0, e.what()}));
      } catch (...) {
        result = std::unexpected(UpdateError::net({Kind::Read, 0, "unknown exception"}));
      }
      return;
    }
    result = std::move(r);
  });
  {
    std::stop_callback on_stop(stop, [&loop] { loop.stop(); });
    loop.run();
  }
  if (!result) return std::unexpected(UpdateError::of(UpdateError::Kind::Cancelled));
  if (!*result) return std::move(*result);
  return exchange.read_body(std::move(stop));
}

}  // namespace vokari::update
