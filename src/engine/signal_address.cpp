#include "src/engine/signal_address.h"

#include <algorithm>

namespace vokari::engine {

std::string signalling_address(std::string_view host) { return "wss://" + std::string(host) + "/ws"; }

std::expected<WssAddress, std::string> parse_wss_address(std::string_view address) {
  constexpr std::string_view scheme = "wss://";
  if (!address.starts_with(scheme)) return std::unexpected(std::string("not a wss address"));
  std::string_view rest = address.substr(scheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos || authority.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(std::string("unsupported address"));
  WssAddress out;
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("bad IPv6 literal"));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(std::string("bad address"));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::unexpected(std::string("no host"));
  if (port.empty() && authority.ends_with(':')) return std::unexpected(std::string("empty port"));
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      return std::unexpected(std::string("bad port"));
  }
  out.port = port.empty() ? "443" : std::string(port);
  out.target = std::string(path);
  bool v6 = out.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + out.host + "]" : out.host;
  out.host_header = out.port == "443" ? h : h + ":" + out.port;
  return out;
}

}  // namespace vokari::engine
