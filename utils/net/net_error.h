#pragma once
// The one error type of the network helpers: what went wrong, at which step, with the
// HTTP status when a server declined a WebSocket upgrade. Texts carry no secrets.

#include <string>

namespace vokari::net {

struct NetError {
  enum class Kind {
    Address,    // the address is not one this program connects to
    Resolve,    // no address for the host name
    Connect,    // TCP
    Tls,        // TLS handshake, an untrusted or wrong certificate included
    Handshake,  // the WebSocket opening handshake
    Refused,    // the server declined the upgrade with an HTTP status
    Closed,     // the server closed the connection
    Read,
    Write,
    Aborted,  // the link was aborted
  };
  Kind kind = Kind::Connect;
  int http_status = 0;  // Refused
  std::string detail;

  std::string text() const;
};

}  // namespace vokari::net
