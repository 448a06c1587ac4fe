#pragma once
// The signalling client's join options and its error, apart from the client itself so that
// the event and option types can name them without the WebSocket and TLS headers.

#include <optional>
#include <string>
#include <vector>

#include "rtc_engine/proto/rarizur.pb.h"
#include "utils/async/clock.h"

namespace vokari::rtc_engine {

namespace pb = ::vokari::rarizur;

// What the join tells the server (and the client's own limits).
struct SignalOptions {
  std::string sdk = "cpp";             // the client's kind; see known_sdk_names()
  std::optional<std::string> version;  // the client's version text
  std::optional<std::string> other_sdks;
  std::vector<int> capabilities{1, 2};
  rt::Duration connect_timeout = std::chrono::seconds(5);  // each path it tries
  int protocol = 18;
  int client_protocol = 2;
  bool auto_subscribe = true;
  bool adaptive_stream = false;
  bool single_pc = true;                        // try the newer path first
  bool reserved_flag = true;                    // a further join flag, kept at its default and passed on as is
  std::optional<pb::SessionDescription> offer;  // sent with a join on the newer path
};

// The kinds of client the server knows by name.
const std::vector<std::string>& known_sdk_names();

struct SignalError {
  enum class Kind {
    Connect,   // no connection: resolve, TCP, TLS (an untrusted certificate too), WebSocket
    Refused,   // the server declined the upgrade with an HTTP status
    Timeout,   // the time limit passed
    Leave,     // the server answered with a leave request instead of a join or resume
    Protocol,  // an answer that does not decode or is not the one expected
    Closed,    // the client was closed
  };
  Kind kind = Kind::Connect;
  int http_status = 0;                    // Refused
  std::optional<pb::LeaveRequest> leave;  // Leave: reason and action
  std::string detail;

  // 401 or 403: the server refused the access token.
  bool token_refused() const { return kind == Kind::Refused && (http_status == 401 || http_status == 403); }
  bool client_error_status() const { return kind == Kind::Refused && http_status >= 400 && http_status < 500; }
  std::string text() const;
};

}  // namespace vokari::rtc_engine
