#pragma once
// The signalling server's address: a secure WebSocket address on the signalling host,
// path /ws. The host is a setting; the same host serves the web form of invitation links.

#include <expected>
#include <string>
#include <string_view>

namespace vokari::engine {

// Default of the signalling-host setting.
inline constexpr std::string_view kDefaultSignallingHost = "sala.vokari.app";

// "wss://<host>/ws". `host` may carry a port ("host:8443") or be a bracketed IPv6 literal.
std::string signalling_address(std::string_view host = kDefaultSignallingHost);

// The parts of a wss address that a connection needs.
struct WssAddress {
  std::string host;    // name or address, without brackets
  std::string port;    // "443" when the address names none
  std::string target;  // the path, "/ws" for the signalling server
  std::string host_header;  // host, plus ":port" when the port is not 443
};

// Splits a "wss://host[:port]/path" address; anything else is refused with a text.
std::expected<WssAddress, std::string> parse_wss_address(std::string_view address);

}  // namespace vokari::engine
