#pragma once
// The signalling client's join options, apart from the client itself so that the event and
// option types can name them without the WebSocket and TLS headers. Its error is in
// signal_error.h, included here for the files that name both.

#include <optional>
#include <string>
#include <vector>

#include "rtc_engine/proto/rarizur.pb.h"
#include "rtc_engine/signal/signal_error.h"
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

}  // namespace vokari::rtc_engine
