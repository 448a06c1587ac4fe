#pragma once
// One secure WebSocket connection, as both signalling clients use it. The WebSocket
// library stays behind this interface, in one translation unit.
//
// Every operation but `abort` runs on the link's strand (start the coroutines that use it
// with rt::spawn_on(link->strand(), ...)). At most one `read` and one `write` (or `close`)
// are pending at a time: one reader and one writer per connection.
//
// Opening: resolve, TCP, TLS with the peer verified against the context's trust anchors
// and the certificate checked for the host (a name, or an IP address against the
// certificate's addresses), then a plain WebSocket handshake: no subprotocol, no
// User-Agent, and an Authorization header only when a bearer token is given. The opening
// has no time limit of its own (callers race it against theirs); once open, the closing
// handshake is bounded by 5 s.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

#include "utils/async/spawn.h"
#include "utils/net/net_error.h"
#include "utils/net/wss_address.h"

namespace vokari::net {

namespace asio = boost::asio;

struct WsMessage {
  std::string data;
  bool binary = true;
};

class WsLink {
 public:
  virtual ~WsLink() = default;

  // A link on a new strand of `executor`; nothing is connected yet. A message longer
  // than `max_message` bytes ends the connection.
  static std::shared_ptr<WsLink> make(const asio::any_io_executor& executor, std::shared_ptr<asio::ssl::context> tls,
                                      std::size_t max_message);

  virtual const asio::strand<asio::any_io_executor>& strand() const = 0;

  // Connects to `address`, asking for `target` (path and query). The token is never
  // logged or put in an error text.
  virtual asio::awaitable<std::expected<void, NetError>> open(WssAddress address, std::string target,
                                                              std::string bearer_token = {}) = 0;
  // The next data message, text or binary.
  virtual asio::awaitable<std::expected<WsMessage, NetError>> read() = 0;
  // Sends one binary message.
  virtual asio::awaitable<std::expected<void, NetError>> write(std::string message) = 0;
  // Sends a close frame and completes the closing handshake (bounded); errors ignored.
  virtual asio::awaitable<void> close() = 0;

  // From any thread: closes the socket; pending and later operations fail.
  virtual void abort() = 0;
};

}  // namespace vokari::net
