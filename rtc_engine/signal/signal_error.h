#pragma once
// The signalling client's error, apart from the protocol's generated messages so that the
// engine's and the room's error types (and everything that returns one) do not parse them.

#include <optional>
#include <string>

namespace vokari::rtc_engine {

struct SignalError {
  enum class Kind {
    Connect,   // no connection: resolve, TCP, TLS (an untrusted certificate too), WebSocket
    Refused,   // the server declined the upgrade with an HTTP status
    Timeout,   // the time limit passed
    Leave,     // the server answered with a leave request instead of a join or resume
    Protocol,  // an answer that does not decode or is not the one expected
    Closed,    // the client was closed
  };
  // What the server's leave request said, with the protocol's numbers.
  struct Leave {
    bool can_reconnect = false;
    int reason = 0;  // a disconnect reason
    int action = 0;  // disconnect, resume or reconnect
  };
  Kind kind = Kind::Connect;
  int http_status = 0;         // Refused
  std::optional<Leave> leave;  // Leave: reason and action
  std::string detail;

  // 401 or 403: the server refused the access token.
  bool token_refused() const { return kind == Kind::Refused && (http_status == 401 || http_status == 403); }
  bool client_error_status() const { return kind == Kind::Refused && http_status >= 400 && http_status < 500; }
  std::string text() const;
};

}  // namespace vokari::rtc_engine
