#pragma once
// One blocking HTTPS GET on the download host, with the body handed on in pieces as it
// arrives, never kept whole. Redirects are not followed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "src/update/update_error.h"

namespace vokari::update {

// Where the update files are: a host name or an address (checked against the server's
// certificate) and a port.
struct DownloadHost {
  std::string host;
  std::string port = "443";
  // Extra trust anchors beside the compiled-in roots (tests: their own CA).
  std::vector<std::string> extra_ca_pem;
};

struct GetLimits {
  // For the connection and the TLS handshake.
  std::chrono::milliseconds connect{10'000};
  // For each step after it: sending the request, the response head, and each piece of
  // the body (a piece is `piece_size` bytes, or the rest of the body). A server that
  // trickles slower than a piece per `stall` is given up.
  std::chrono::milliseconds stall{30'000};
  // For the whole exchange, connection included; none: no overall limit.
  std::optional<std::chrono::milliseconds> total;
  std::size_t piece_size = 256 * 1024;
  // Reading stops after this many body bytes, whatever the server still sends.
  std::uint64_t max_body = 0;
};

// What the caller does with the response. `start` runs once, when the head has arrived
// with a success status; `piece` for each piece of the body. Either may give an error,
// which ends the exchange with it.
struct BodyHandler {
  std::function<std::optional<UpdateError>()> start;
  std::function<std::optional<UpdateError>(std::span<const std::uint8_t>)> piece;
};

// GETs `target` from `from`. Succeeds when the body ended or `max_body` bytes were read.
// A status that is not 2xx (3xx included) is a `Refused` network error with the status;
// a step past its time limit is `TimedOut`. A request of `stop` ends the exchange at once
// as `Cancelled`.
std::expected<void, UpdateError> https_get(const DownloadHost& from, std::string_view target, const GetLimits& limits,
                                           const BodyHandler& handler, std::stop_token stop = {});

}  // namespace vokari::update
