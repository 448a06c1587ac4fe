#include "testing/update_host/update_host.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <vector>

namespace vokari::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct UpdateHost::Impl {
  std::filesystem::path folder;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  // Atomic because the accept and send loops read it without the mutex.
  std::atomic<bool> stopping{false};
  std::thread accept_thread;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::string, HostAnswer> answers;
  std::map<std::string, std::size_t> counts;
  std::chrono::milliseconds slow_interval{1000};
  std::uint64_t oversize_bytes = 201ull * 1024 * 1024;
  // Finished threads stay in this list until the destructor joins them, so it grows by one for
  // each accepted connection.
  std::vector<std::thread> connections;
  std::size_t holding = 0;
  // Never set back to false: after one release, later Held answers go through without waiting.
  bool released = false;
  std::condition_variable release_changed;

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // Checked before ec, since the connection that the destructor makes to wake this thread is a
      // successful accept and must not be served.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mutex);
      // The lambda is mutable so that the socket can be moved on into serve, which then owns it.
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    // A client that rejects the certificate ends here, before its request is counted.
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string path(request.target());
    HostAnswer answer;
    std::chrono::milliseconds interval;
    std::uint64_t oversize;
    {
      // The settings are copied once, so a change made while a response is running affects only
      // later requests, and the mutex is not held during network writes.
      std::lock_guard lock(mutex);
      ++counts[path];
      auto it = answers.find(path);
      answer = it == answers.end() ? HostAnswer::Normal : it->second;
      interval = slow_interval;
      oversize = oversize_bytes;
    }
    const bool safe = path.size() > 1 && path[0] == '/' && path.find("..") == std::string::npos &&
                      path.find('/', 1) == std::string::npos;
    std::ifstream in;
    std::uint64_t size = 0;
    if (safe) {
      std::error_code size_ec;
      size = std::filesystem::file_size(folder / path.substr(1), size_ec);
      if (!size_ec) in.open(folder / path.substr(1), std::ios::binary);
    }
    if (!in) answer = HostAnswer::NotFound;

    std::string head;
    std::uint64_t length = size;
    switch (answer) {
      case HostAnswer::NotFound:
        head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
        length = 0;
        break;
      case HostAnswer::Redirect:
        // The redirect points back at the same path, so a client that follows it comes round again
        // and each round is counted as a request.
        head = "HTTP/1.1 302 Found\r\nLocation: " + path + "\r\nContent-Length: 0\r\n";
        length = 0;
        break;
      case HostAnswer::Oversize:
        // Taking the larger value keeps length - size below from wrapping when the file is bigger
        // than the oversize setting.
        length = std::max(oversize, size);
        head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n";
        break;
      // Truncated, Slow and Held also announce the full file size; they differ only in how the
      // body is sent.
      default: head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n"; break;
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head), ec);
    if (ec || length == 0) return;

    // The file in pieces (one byte at a time when slow), then what the answer adds.
    const std::uint64_t from_file = answer == HostAnswer::Truncated ? size / 2 : size;
    std::vector<char> piece(answer == HostAnswer::Slow ? 1 : 256 * 1024);
    std::uint64_t left = from_file;
    // Returns false only when the file cannot supply the bytes. A write error or stopping ends the
    // loop with true, so callers look at ec and stopping themselves. Each piece is also taken off
    // left, which lets a later call carry on where this one ended.
    const auto send = [&](std::uint64_t bytes) {
      while (!ec && bytes > 0 && !stopping) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, piece.size()));
        if (!in.read(piece.data(), static_cast<std::streamsize>(n))) return false;
        asio::write(stream, asio::buffer(piece.data(), n), ec);
        bytes -= n;
        left -= n;
        // The pause follows every single byte, so a 30-byte file takes about 30 seconds at the
        // default interval. Stopping does not cut a pause short, so the destructor may wait out
        // one interval.
        if (answer == HostAnswer::Slow) std::this_thread::sleep_for(interval);
      }
      return true;
    };
    if (answer == HostAnswer::Held) {
      // Half the file, then a byte a second so that the client's time limit without
      // progress never ends the wait, until the test lets the rest go.
      if (!send(size / 2)) return;
      std::unique_lock lock(mutex);
      ++holding;
      while (!released && !stopping && !ec) {
        // The left > 1 test keeps the last byte back, so the body cannot complete before release.
        // For a 10-byte file 5 bytes go at once, then up to 4 more one by one.
        if (release_changed.wait_for(lock, std::chrono::seconds(1)) == std::cv_status::timeout && left > 1) {
          // The write may block, so the mutex is let go for it; otherwise release, held and other
          // requests would have to wait. A release during that time is seen by the loop condition.
          lock.unlock();
          const bool read = send(1);
          lock.lock();
          if (!read) break;
        }
      }
      --holding;
    }
    if (!send(left)) return;
    if (ec || stopping) return;
    if (answer == HostAnswer::Truncated) {
      // Cut without a TLS close: the client sees the connection end mid-body.
      stream.lowest_layer().close(ec);
      return;
    }
    if (answer == HostAnswer::Oversize) {
      std::fill(piece.begin(), piece.end(), 0);
      // The file itself has gone out by now and zeros make up the rest: a 1,000-byte file with the
      // default setting is followed by 210,762,776 of them.
      left = length - size;
      while (!ec && left > 0 && !stopping) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        asio::write(stream, asio::buffer(piece.data(), n), ec);
        left -= n;
      }
    }
    // The TLS close tells the client that the stream ended on purpose, unlike the Truncated case.
    if (!ec) stream.shutdown(ec);
  }
};

UpdateHost::UpdateHost(const TestCa& ca, std::filesystem::path folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  const CertifiedKey cert = ca.issue_server({"localhost"}, {"127.0.0.1"});
  impl_->tls.use_certificate_chain(asio::buffer(cert.cert_pem));
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Started last, because the thread uses the TLS context and the listening acceptor at once. The
  // raw pointer stays valid since the destructor joins the thread before Impl goes away.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

UpdateHost::~UpdateHost() {
  {
    // Setting the flag under the mutex means a held connection either sees it before waiting or is
    // already waiting when the notification comes.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->release_changed.notify_all();
  // Wake the blocking accept with one connection of our own.
  {
    beast::error_code ec;
    asio::io_context io;
    tcp::socket poke(io);
    poke.connect(impl_->acceptor.local_endpoint(), ec);
  }
  impl_->accept_thread.join();
  // With the accept thread gone nothing more is added to the list. It is swapped out and joined
  // without the mutex, because connection threads may still need that mutex to finish.
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  for (auto& t : connections) t.join();
}

std::string UpdateHost::port() const { return std::to_string(impl_->acceptor.local_endpoint().port()); }

void UpdateHost::set_answer(const std::string& path, HostAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  // The key is compared with the raw request target, so it needs the leading slash, as in "/name".
  // A second call for the same path replaces the first.
  impl_->answers[path] = answer;
}

void UpdateHost::set_slow_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->mutex);
  impl_->slow_interval = interval;
}

void UpdateHost::set_oversize_bytes(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  impl_->oversize_bytes = bytes;
}

std::size_t UpdateHost::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->counts.find(path);
  // Looks the path up without adding an entry; one never requested gives 0.
  return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t UpdateHost::held() const {
  std::lock_guard lock(impl_->mutex);
  // A connection counts from the moment half its file has been sent, so a test can wait for this
  // before it calls release.
  return impl_->holding;
}

void UpdateHost::release() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->release_changed.notify_all();
}

}  // namespace vokari::testkit
