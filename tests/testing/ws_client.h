#pragma once
// A blocking WebSocket client over TLS for tests of the test servers, and the client
// messages of the own signalling server written here from the message table (a tag, then
// the fields; varints), apart from the client's codec.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/signal_server/open_label.h"
#include "testing/signal_server/wire.h"

namespace vokari::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using sig::Bytes;

// Client messages, written here from the message table (tag, then fields; varints).
inline void put_uvar(Bytes& b, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) b.push_back(static_cast<std::uint8_t>(v | 0x80));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline Bytes join_msg(const sig::RoomId& room) {
  Bytes b{0};
  b.insert(b.end(), room.begin(), room.end());
  return b;
}
inline Bytes relay_msg(std::size_t size) {
  Bytes b{2, 0};  // to everyone
  put_uvar(b, size);
  b.resize(b.size() + size, 0x5a);
  return b;
}
inline const Bytes kPing{4};
inline constexpr std::uint8_t kWelcomeTag = 0, kRelayedTag = 3, kPongTag = 5, kMediaRoomTag = 7;

// An opener's key, and its signed open request for a room.
class OpenerKey {
 public:
  OpenerKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~OpenerKey() { EVP_PKEY_free(key_); }
  OpenerKey(const OpenerKey&) = delete;
  OpenerKey& operator=(const OpenerKey&) = delete;
  sig::PublicKey public_key() const {
    sig::PublicKey pub{};
    std::size_t n = pub.size();
    EVP_PKEY_get_raw_public_key(key_, pub.data(), &n);
    return pub;
  }
  Bytes open_msg(const sig::RoomId& room) const {
    const sig::PublicKey pub = public_key();
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    Bytes signed_bytes(kOpenRoomLabel.begin(), kOpenRoomLabel.end());
    signed_bytes.insert(signed_bytes.end(), room.begin(), room.end());
    for (int i = 0; i < 8; ++i) signed_bytes.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
    Bytes signature(64);
    std::size_t sig_len = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature.data(), &sig_len, signed_bytes.data(), signed_bytes.size());
    EVP_MD_CTX_free(ctx);
    Bytes b{1};
    b.insert(b.end(), room.begin(), room.end());
    b.insert(b.end(), pub.begin(), pub.end());
    put_uvar(b, now);
    put_uvar(b, signature.size());
    b.insert(b.end(), signature.begin(), signature.end());
    return b;
  }

 private:
  EVP_PKEY* key_;
};

// A blocking WebSocket client over TLS on its own io_context; reads take a time limit.
class Client {
 public:
  // Connects to localhost:`port` and upgrades on `target`, with a bearer token when one
  // is given. A refused upgrade leaves `upgrade_status()` with the HTTP status.
  Client(std::uint16_t port, const std::string& ca_pem, const std::string& target = "/ws",
         const std::string& bearer = "")
      : ssl_(asio::ssl::context::tls_client), ws_(ioc_, ssl_) {
    ssl_.add_certificate_authority(asio::buffer(ca_pem));
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    if (!bearer.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [bearer](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + bearer); }));
    }
    websocket::response_type response;
    beast::error_code ec;
    ws_.handshake(response, "localhost", target, ec);
    status_ = static_cast<unsigned>(response.result_int());
    upgraded_ = !ec;
    ws_.binary(true);
  }

  bool upgraded() const { return upgraded_; }
  unsigned upgrade_status() const { return status_; }

  bool send(const Bytes& b) {
    beast::error_code ec;
    ws_.write(asio::buffer(b), ec);
    return !ec;
  }

  // The next message, nothing after `limit`, or an error code once the server has ended
  // the connection.
  struct Read {
    std::optional<Bytes> message;
    beast::error_code error;
    bool timed_out = false;
  };
  Read read(std::chrono::milliseconds limit = 20s) {
    Read r;
    bool done = false;
    buf_.clear();
    ws_.async_read(buf_, [&](beast::error_code ec, std::size_t) {
      done = true;
      r.error = ec;
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      r.timed_out = true;
      beast::get_lowest_layer(ws_).close();
      ioc_.restart();
      ioc_.run();
      return r;
    }
    if (!r.error) {
      auto d = buf_.cdata();
      const auto* p = static_cast<const std::uint8_t*>(d.data());
      r.message = Bytes(p, p + d.size());
    }
    return r;
  }

  // Reads until a message with `tag` arrives; false on an error or time-out.
  bool read_until(std::uint8_t tag, std::chrono::milliseconds limit = 20s) {
    for (;;) {
      auto r = read(limit);
      if (!r.message) return false;
      if (!r.message->empty() && (*r.message)[0] == tag) return true;
    }
  }

  // A ping is answered.
  bool served() { return send(kPing) && read_until(kPongTag); }

 private:
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buf_;
  bool upgraded_ = false;
  unsigned status_ = 0;
};

}  // namespace vokari::testkit
