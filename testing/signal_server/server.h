#pragma once
// A signalling server for tests and the local demo: secure WebSocket on a TCP address,
// rooms opened with signed requests, relay of sealed messages, admission and media-room
// credentials. Tests can script it (forced errors, delays, drops, abrupt closes, raw
// frames, stalled TLS handshakes) and read the frames it received (the newest, within
// bounds). What a client can make it hold is bounded (see the options).
//
// Media credentials: the url is a setting; the token for (room, identity) is
//   base64url(JSON) "." base64url(HMAC-SHA256(secret, JSON))
// with JSON = {"room":"<32 hex>","identity":"<64 hex>","name":""} (lower-case hex, no
// padding in the base64url texts). The test media server checks it with the same secret.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/signal_server/wire.h"

namespace vokari::testkit {

struct SignalServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string cert_pem;    // server certificate (chain) in PEM
  std::string key_pem;     // its private key in PEM
  std::string media_url;   // handed out in MediaRoom
  std::string media_secret;
  std::string open_label;  // the context label that starts an open request's signed bytes
  // The server's clock in Unix seconds, for the open-request time check; the system
  // clock when empty.
  std::function<std::uint64_t()> unix_now;

  // Bounds on what clients can make the server hold.
  // The record keeps at least the newest `record_limit` frames and `record_bytes` bytes
  // and at most twice that; older frames are dropped and counted.
  std::size_t record_limit = 100'000;
  std::size_t record_bytes = 16u << 20;
  // While a connection has more than this queued for it, the members of its room (and
  // itself) are not read from: a flood is slowed to the pace of the slowest reader.
  std::size_t send_queue_bytes = 1u << 20;
  // A client that takes longer than this to take one message is a slow reader and is
  // dropped, so that it cannot hold up its room.
  std::chrono::milliseconds write_timeout{10'000};
  // The TLS and WebSocket handshakes must be done within this; a connection that sends
  // nothing for `idle_timeout` is closed (the client's keep-alive is every 20 s).
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // A connection that has not opened or joined a room within this is closed, pinging or
  // not: sockets that only sit there cannot use up the server for honest clients.
  std::chrono::milliseconds join_timeout{30'000};
  // Connections from one address at once (handshakes included); more are closed at once.
  std::size_t max_connections_per_address = 64;
};

enum class FrameKind {
  Binary,  // a binary message from the client
  Text,    // a text message from the client
  Close,   // the client's close frame
  Ended,   // the connection ended (after a close or not)
};

struct ReceivedFrame {
  std::uint32_t peer = 0;
  FrameKind kind = FrameKind::Binary;
  sig::Bytes data;
};

// The media token for `room` and `identity` (see above).
std::string mint_media_token(const std::string& secret, const sig::RoomId& room, const sig::PublicKey& identity);

class SignalServer {
 public:
  // Binds, listens and starts serving on a thread of its own.
  static std::expected<std::unique_ptr<SignalServer>, std::string> start(SignalServerOptions options);
  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  std::uint16_t port() const;

  // Scripting. Each takes effect for what happens after the call.
  void answer_with_error(std::optional<std::uint32_t> code);  // every Open and Join gets Error code
  void set_send_delay(std::chrono::milliseconds delay);       // each outgoing message waits first
  void set_drop_incoming(bool drop);                          // client messages are recorded but not acted on
  void set_stop_reading(bool stop);                           // sockets stay open, nothing more is read from them
  void set_drop_outgoing(bool drop);                          // outgoing messages are discarded
  void set_stall_handshakes(bool stall);                      // accept TCP, never answer the TLS handshake

  // Sends to one connected peer; false when there is no such connection.
  bool send(std::uint32_t peer, const sig::ServerMsg& message);
  bool send_binary(std::uint32_t peer, sig::Bytes data);
  bool send_text(std::uint32_t peer, std::string text);
  bool close(std::uint32_t peer);           // a close frame, then the close handshake
  bool close_abruptly(std::uint32_t peer);  // the TCP connection is dropped, no close frame

  // Observation.
  std::vector<ReceivedFrame> frames() const;
  std::size_t dropped_frames() const;  // dropped from the record to bound it
  std::size_t tcp_accepts() const;
  std::size_t accept_failures() const;       // failed accepts (out of descriptors, ...)
  std::size_t refused_connections() const;   // closed for the per-address limit
  std::size_t queued_bytes() const;          // waiting to be written, over all connections
  std::vector<std::uint32_t> peers() const;  // connections with the WebSocket up, in order
  std::size_t peers_ever() const;            // connections that have had it up, gone ones too
  // Waits until `pred` holds for the recorded frames; false after `timeout`.
  bool wait_frames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least `n` connections have had their WebSocket up (ever); returns the
  // peer number of the n-th, or nothing after `timeout`.
  std::optional<std::uint32_t> wait_peer(std::size_t n,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_tcp_accepts(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  explicit SignalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vokari::testkit
