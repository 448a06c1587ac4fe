/*
 * Splits a secure WebSocket address into what resolving, connecting and the upgrade request need.
 * Scheme and characters are checked over the whole text first; then the rest is cut at the first
 * slash or question mark, and the part before it into host and port. Each refusal is an Address
 * error with a fixed reason. For example, "host:8443?x" after the scheme gives port "8443", target
 * "/?x" and Host header "host:8443".
 */
#include "utils/net/wss_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace vokari::net {
namespace {

std::unexpected<NetError> refused(std::string why) {
  return std::unexpected(NetError{NetError::Kind::Address, 0, std::move(why)});
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  // The length test comes first so that the comparison cannot run past the end of `s`.
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::expected<WssAddress, NetError> parse_wss_address(std::string_view address) {
  constexpr std::string_view scheme = "wss://";
  if (!starts_with_nocase(address, scheme)) return refused("not a wss address");
  if (address.find('#') != std::string_view::npos) return refused("fragment in the address");
  // Host, port and path go into the HTTP request line and the Host header: a blank or a
  // control character there would end or split them.
  if (std::any_of(address.begin(), address.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // As unsigned values, bytes from 0x80 up pass; as negative chars they would count as below
        // 0x20.
        return b <= 0x20 || b == 0x7f;
      }))
    return refused("blank or control character in the address");
  std::string_view rest = address.substr(scheme.size());
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  WssAddress out;
  out.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (out.target.front() == '?') out.target = "/" + out.target;
  if (authority.find('@') != std::string_view::npos) return refused("user information in the address");

  std::string_view host;
  // Unset means no colon, which gives 443; set but empty means "host:", which is refused.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refused("unclosed IPv6 literal");
    // In "[ab::1]" the bracket closes at index 6, so five characters from index 1 give "ab::1".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused("text after the IPv6 literal");
      port = after.substr(1);
    }
    if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos ||
        host.find(':') == std::string_view::npos)
      return refused("not an IPv6 literal");
  } else {
    // Cutting at the first colon leaves a second one in the port text, which is how an IPv6
    // address without brackets is caught.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (port && port->find(':') != std::string_view::npos) return refused("':' in the host");
  }
  if (host.empty()) return refused("no host");
  if (port) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // from_chars stops at the first non-digit, so "80a" parses as 80 but ends early and is
    // refused. 65535 passes; 0 and 65536 do not.
    if (port->empty() || port->size() > 5 || ec != std::errc() || p != port->data() + port->size() || value == 0 ||
        value > 65535)
      return refused("bad port");
  }
  out.host = std::string(host);
  out.port = port ? std::string(*port) : "443";
  const bool v6 = out.host.find(':') != std::string::npos;
  out.host_header = v6 ? "[" + out.host + "]" : out.host;
  if (out.port != "443") out.host_header += ":" + out.port;
  return out;
}

}  // namespace vokari::net
