#pragma once
// The one error type of the program's network clients: what went wrong, at which step,
// with the HTTP status when a server declined a WebSocket upgrade or answered a request
// with a failure. Texts carry no secrets.

#include <string>

namespace vokari::net {

struct NetError {
  enum class Kind {
    Address,    // the address is not one this program connects to
    Resolve,    // no address for the host name
    Connect,    // TCP
    Tls,        // TLS handshake, an untrusted or wrong certificate included
    Handshake,  // the WebSocket opening handshake
    Refused,    // the server declined the upgrade, or answered a request, with an HTTP status
    Closed,     // the server closed the connection
    Read,
    Write,
    Aborted,   // the link was aborted
    TimedOut,  // a step outlasted its time limit
  };
  Kind kind = Kind::Connect;
  int http_status = 0;  // Refused
  std::string detail;

  // For the log: the step and the library's (English) text.
  std::string text() const;
};

// For the window: the failure in Spanish, without the library's text.
std::string user_text(const NetError& error);

}  // namespace vokari::net
