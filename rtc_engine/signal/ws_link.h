#pragma once
// One WebSocket connection over TLS, as the media-server signalling client uses it. The
// WebSocket library stays behind this interface, in one translation unit.
//
// Every operation but `abort` runs on the link's strand (start the coroutines that use
// it with rt::spawn_on(link->strand(), ...)). At most one `read` and one `write` (or
// `close`) are pending at a time: one reader and one writer task per connection.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <string>

#include "utils/async/runtime.h"

namespace vokari::rtc {

struct WsTarget {
  std::string host;          // a name or an IP address; the certificate must match it
  std::string port;
  std::string target;        // path and query
  std::string bearer_token;  // sent as the Authorization header; never logged
};

struct WsOpenError {
  int http_status = 0;  // the server's status when it declined the upgrade, else 0
  std::string text;
};

class WsLink {
 public:
  virtual ~WsLink() = default;

  // A link on a new strand of `executor`; nothing is connected yet. Messages longer
  // than `max_message` bytes end the connection.
  static std::shared_ptr<WsLink> make(const rt::asio::any_io_executor& executor,
                                      std::shared_ptr<rt::asio::ssl::context> tls, std::size_t max_message);

  virtual const rt::asio::strand<rt::asio::any_io_executor>& strand() const = 0;

  // Resolves, connects, verifies the server certificate against the context's trust
  // anchors and the host, and makes the WebSocket handshake.
  virtual rt::asio::awaitable<std::expected<void, WsOpenError>> open(WsTarget target) = 0;
  // The next binary message; text messages are skipped.
  virtual rt::asio::awaitable<std::expected<std::string, std::string>> read() = 0;
  virtual rt::asio::awaitable<std::expected<void, std::string>> write(std::string message) = 0;
  // Sends a close frame and completes the closing handshake (bounded); errors ignored.
  virtual rt::asio::awaitable<void> close() = 0;

  // From any thread: closes the socket at once; pending operations fail.
  virtual void abort() = 0;
};

}  // namespace vokari::rtc
