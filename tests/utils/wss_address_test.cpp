/*
 * Two tables fix what parse_wss_address takes and refuses. Each row of the first compares the
 * parsed host, port, request target and Host header text with expected strings. Each row of the
 * second must fail with the error kind Address.
 */
#include "utils/net/wss_address.h"

#include <gtest/gtest.h>

namespace vokari::net {
namespace {

TEST(WssAddress, AcceptedFormsAndWhatTheConnectionSends) {
  struct Case {
    const char* address;
    // An IPv6 host loses its brackets here but keeps them in host_header: [::1]:9000 gives ::1 and
    // [::1]:9000.
    const char* host;
    const char* port;
    // A missing path becomes /, also in front of a bare query, so ?x=1 turns into /?x=1.
    const char* target;
    // Port 443 is left out even when the address spells it, as in sala.example:443, while 8443
    // stays.
    const char* host_header;
  } cases[] = {
      {"wss://sala.example/ws", "sala.example", "443", "/ws", "sala.example"},
      {"WSS://sala.example/ws", "sala.example", "443", "/ws", "sala.example"},
      {"wss://sala.example", "sala.example", "443", "/", "sala.example"},
      {"wss://sala.example:443/", "sala.example", "443", "/", "sala.example"},
      {"wss://localhost:8443/ws", "localhost", "8443", "/ws", "localhost:8443"},
      {"wss://127.0.0.1:7880", "127.0.0.1", "7880", "/", "127.0.0.1:7880"},
      {"wss://[::1]:9000/ws", "::1", "9000", "/ws", "[::1]:9000"},
      {"wss://[2001:db8::5]/media/", "2001:db8::5", "443", "/media/", "[2001:db8::5]"},
      {"wss://h.example/a?x=1", "h.example", "443", "/a?x=1", "h.example"},
      {"wss://h.example?x=1", "h.example", "443", "/?x=1", "h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = parse_wss_address(c.address);
    // Reading a-> without a value is undefined, so a refused address ends the test here and later
    // rows do not run.
    ASSERT_TRUE(a.has_value()) << a.error().text();
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->target, c.target);
    EXPECT_EQ(a->host_header, c.host_header);
  }
}

TEST(WssAddress, RefusedForms) {
  for (const char* bad : {
           "ws://h/ws",       "https://h/ws",       "wss:/h/ws",
           "wss:///ws",       "wss://:443/ws",                                  // scheme, no host
           "wss://user@h/ws", "wss://user:pw@h/ws", "wss://h@evil.example/ws",  // user information
           "wss://h:/ws",     "wss://h:0/ws",       "wss://h:70000/ws",
           "wss://h:x/ws",  // ports
           "wss://h:+443/ws", "wss://h:-1/ws",      "wss://h:000443/ws",
           "wss://[::1/ws",   "wss://[::1]x/ws",    "wss://[h.example]/ws",
           "wss://[]/ws",                        // IPv6 literals
           "wss://::1/ws",    "wss://h:1:2/ws",  // ':' outside brackets
           "wss://h/ws#frag",                    // fragment
       }) {
    auto a = parse_wss_address(bad);
    ASSERT_FALSE(a.has_value()) << bad;
    EXPECT_EQ(a.error().kind, NetError::Kind::Address) << bad;
  }
}

}  // namespace
}  // namespace vokari::net
