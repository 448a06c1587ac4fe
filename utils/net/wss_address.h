#pragma once
// Secure WebSocket addresses: "wss://host[:port][/path]".
//
// The host is a name, an IPv4 address or a bracketed IPv6 literal. Refused: any other
// scheme, user information ("user@host"), an empty or out-of-range port ("host:",
// "host:0"), a fragment, a host that is empty or holds a ':' outside brackets, and any
// blank or control character (they would end or split the HTTP request line or Host header).

#include <expected>
#include <string>
#include <string_view>

#include "utils/net/net_error.h"

namespace vokari::net {

struct WssAddress {
  std::string host;         // name or address, without brackets
  std::string port;         // "443" when the address names none
  std::string target;       // path (and query), "/" when the address has none
  std::string host_header;  // the Host header: host (bracketed when IPv6), plus ":port" unless 443
};

std::expected<WssAddress, NetError> parse_wss_address(std::string_view address);

}  // namespace vokari::net
