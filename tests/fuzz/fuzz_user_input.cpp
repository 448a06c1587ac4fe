// What a person types or pastes: invitation links, secure WebSocket addresses (the
// signalling host setting, and the media server's address the signalling server hands
// over) and base64url text. The first input byte picks the reader, the rest is the text.
// Invariants:
//  - a link that reads gives a secret and key that the link builder writes into a link
//    which reads back to the same secret and key;
//  - an address that reads has a host, a port of 1 to 65535 and a path starting with '/',
//    none of them holding a blank or a control character (they go into the HTTP request
//    line and the Host header), and the address rebuilt from its parts reads the same;
//  - base64url text that decodes is the one text of its bytes (encoding gives it back),
//    and the decoder into the caller's memory agrees with it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/proto/keys.h"
#include "utils/base64url.h"
#include "utils/net/wss_address.h"

namespace {

using namespace vokari;

void check_link(std::string_view text) {
  const proto::LinkHosts hosts{"sala.vokari.app", "enlace.vokari.app"};
  const auto link = proto::parse_invite_link(text, hosts);
  if (!link) return;
  const std::string built = proto::build_invite_link(link->secret, link->inviter, hosts.signalling_host);
  const auto again = proto::parse_invite_link(built, hosts);
  if (!again || again->secret != link->secret || again->inviter != link->inviter) std::abort();
}

bool clean(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

void check_address(std::string_view text) {
  const auto address = net::parse_wss_address(text);
  if (!address) return;
  if (address->host.empty() || !clean(address->host) || !clean(address->target) || !clean(address->host_header))
    std::abort();
  if (address->target.empty() || address->target.front() != '/') std::abort();
  if (address->port.empty() || address->port.size() > 5) std::abort();
  unsigned port = 0;
  for (char c : address->port) {
    if (c < '0' || c > '9') std::abort();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) std::abort();
  const auto again = net::parse_wss_address("wss://" + address->host_header + address->target);
  if (!again || again->host != address->host || again->port != address->port || again->target != address->target ||
      again->host_header != address->host_header)
    std::abort();
}

void check_base64url(std::string_view text) {
  const auto bytes = base64url_decode(text);
  Bytes buffer(text.size() * 3 / 4 + 1);
  std::size_t len = 0;
  const bool into = base64url_decode_to(text, std::span<std::uint8_t>(buffer.data(), text.size() * 3 / 4), len);
  if (into != bytes.has_value()) std::abort();
  if (!bytes) return;
  if (len != bytes->size() || !std::equal(bytes->begin(), bytes->end(), buffer.begin())) std::abort();
  if (base64url_encode(*bytes) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: check_link(text); break;
    case 1: check_address(text); break;
    default:
      check_base64url(text);
      // Any bytes encode to a text that decodes back to them.
      {
        const ByteView raw(data + 1, size - 1);
        const auto back = base64url_decode(base64url_encode(raw));
        if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) std::abort();
      }
      break;
  }
  return 0;
}
