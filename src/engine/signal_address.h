#pragma once
// The signalling server's address: a secure WebSocket address on the signalling host,
// path /ws. The host is a setting; the same host serves the web form of invitation links.

#include <string>
#include <string_view>

#include "utils/net/wss_address.h"

namespace vokari::engine {

using net::parse_wss_address;
using net::WssAddress;

// Default of the signalling-host setting.
inline constexpr std::string_view kDefaultSignallingHost = "sala.vokari.app";

// "wss://<host>/ws". `host` may carry a port ("host:8443") or be a bracketed IPv6 literal.
std::string signalling_address(std::string_view host = kDefaultSignallingHost);

}  // namespace vokari::engine
