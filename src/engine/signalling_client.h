#pragma once
// The client of the program's own signalling server: one task per connection.
//
// The task opens a secure WebSocket to the address, sends every `ClientMessage` the
// engine queues (in order, each written out before the next), sends a keep-alive `Ping`
// of its own at once and then every 20 s, posts every binary server message of at most
// 65,536 bytes that decodes as `Server`, and posts `SignalClosed` once when the
// connection fails or ends, or when a keep-alive Ping has had no message back for
// kSignalSilenceLimit. When the engine closes the outbound queue, the task sends a
// close frame and ends without posting anything (closed while connecting, it posts
// nothing either). However it ends, cancellation included, it closes its connection.
// It writes no log lines.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "src/engine/call_event.h"
#include "utils/async/clock.h"
#include "utils/async/queue.h"

namespace vokari::engine {

// Limit on connecting: TCP, TLS and WebSocket handshake together.
inline constexpr std::chrono::seconds kSignalConnectLimit{10};
// Keep-alive period; the first Ping is due at once.
inline constexpr std::chrono::seconds kSignalKeepAlive{20};
// A server that has sent nothing for this long after a keep-alive Ping (which asks for a
// Pong) is gone even when its socket still stands: the connection counts as lost.
inline constexpr std::chrono::seconds kSignalSilenceLimit{30};
// Largest server message that is decoded; longer ones are dropped.
inline constexpr std::size_t kMaxServerMessage = 65536;
// The WebSocket layer's own limit: a longer message ends the connection. Well above the
// decoding limit, so that a message just over it is dropped and the connection stays up.
inline constexpr std::size_t kSignalReadLimit = 1u << 20;

// The trust anchors of signalling connections, made once and shared by all of them:
// the compiled-in public roots, plus the certificates of `extra_ca_pem` (tests).
class SignallingTls {
 public:
  static std::expected<std::shared_ptr<SignallingTls>, std::string> create(
      const std::vector<std::string>& extra_ca_pem = {});
  ~SignallingTls();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit SignallingTls(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs one signalling connection until one of its endings. `clock` keeps the connect
// limit and the keep-alive period and must outlive the task.
boost::asio::awaitable<void> signalling_client_task(std::string address, rt::QueueSender<CallEvent> events,
                                                    rt::QueueReceiver<signal::ClientMessage> outbound,
                                                    std::shared_ptr<SignallingTls> tls, rt::Clock& clock);

}  // namespace vokari::engine
