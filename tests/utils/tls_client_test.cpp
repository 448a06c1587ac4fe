// The host check of every secure connection: a TLS server on loopback with a certificate
// of a test authority, and the client's handshake asked for one host after another.

#include "utils/net/tls_client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "testing/signal_server/test_ca.h"
#include "utils/tls_roots.h"

namespace vokari::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Operations given this token return their error code as the first tuple element instead of
// throwing, so a failed handshake can be an expected result.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// What one connection attempt showed: the error comes from the client's side, the name from the
// server's. No error means the handshake succeeded.
struct Outcome {
  std::optional<NetError> error;
  std::string sni;  // the name the server was sent, if any
};

// Completion handler for co_spawn: an exception that escapes a coroutine comes out of io.run() and
// fails the test instead of being lost.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// One connection to a server holding `served`, whose client trusts `trusted` and means
// to reach `host`.
Outcome connect_as(const std::string& host, const testkit::CertifiedKey& served, const std::string& trusted) {
  // Both ends run as coroutines on this one context, in the thread that calls run(), so they share
  // the locals by reference without locks.
  asio::io_context io;
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain(asio::buffer(served.cert_pem));
  server_tls.use_private_key(asio::buffer(served.key_pem), ssl::context::pem);
  auto client_tls = tls::make_client_context({trusted});
  if (!client_tls) throw std::runtime_error(client_tls.error());
  // Port 0 lets the system pick a free one. The acceptor listens from here on, so the client can
  // connect whichever coroutine starts first.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(kTok);
        if (ec) co_return;
        ssl::stream<tcp::socket> server(std::move(socket), server_tls);
        // The result is dropped on purpose: when the client refuses the certificate or the host,
        // this side may fail too, and the client's error is the one under test.
        co_await server.async_handshake(ssl::stream_base::server, kTok);
        // Null when the client sent no name, which leaves sni empty.
        if (const char* name = SSL_get_servername(server.native_handle(), TLSEXT_NAMETYPE_host_name)) out.sni = name;
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ssl::stream<tcp::socket> client(io, *client_tls);
        // Plain use_awaitable throws, so a failed TCP connect is not mistaken for a refused
        // handshake.
        co_await client.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        auto done = co_await tls_client_handshake(client, host);
        if (!done) out.error = done.error();
      },
      rethrow);
  // Returns once both coroutines have ended. A client that gives up closes its socket on leaving
  // its scope, which also ends a server still waiting in its handshake.
  io.run();
  return out;
}

TEST(TlsClient, TheCertificateMustNameTheHost) {
  const testkit::TestCa ca;
  const testkit::TestCa other("Otra autoridad");
  struct Row {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::string host;
    std::optional<NetError::Kind> error;  // none: connected
    std::string sni;
    bool other_authority = false;
  };
  // In the NUL row the length 17 counts 11 characters, the NUL and 5 more; without it the string
  // would stop at the NUL and match the certificate. The sni column is compared only in rows that
  // expect a connection.
  const Row rows[] = {
      {"a name", {"vokari.test"}, {}, "vokari.test", std::nullopt, "vokari.test"},
      {"a name in other letters", {"vokari.test"}, {}, "VOKARI.test", std::nullopt, "VOKARI.test"},
      {"another name", {"vokari.test"}, {}, "otro.test", NetError::Kind::Tls, ""},
      {"a wildcard's label", {"*.vokari.test"}, {}, "sala.vokari.test", std::nullopt, "sala.vokari.test"},
      {"a wildcard two labels down", {"*.vokari.test"}, {}, "a.sala.vokari.test", NetError::Kind::Tls, ""},
      {"a wildcard's parent", {"*.vokari.test"}, {}, "vokari.test", NetError::Kind::Tls, ""},
      {"a partial wildcard", {"sa*.vokari.test"}, {}, "sala.vokari.test", NetError::Kind::Tls, ""},
      {"an address", {}, {"127.0.0.1"}, "127.0.0.1", std::nullopt, ""},
      {"an IPv6 address", {}, {"::1"}, "::1", std::nullopt, ""},
      {"an address written as a name", {"127.0.0.1"}, {}, "127.0.0.1", NetError::Kind::Tls, ""},
      {"another address", {}, {"127.0.0.2"}, "127.0.0.1", NetError::Kind::Tls, ""},
      {"a name for an address", {}, {"127.0.0.1"}, "localhost", NetError::Kind::Tls, ""},
      {"the right name from an unknown authority", {"vokari.test"}, {}, "vokari.test", NetError::Kind::Tls, "", true},
      {"a name cut short by a NUL",
       {"vokari.test"},
       {},
       std::string("vokari.test\0.otro", 17),
       NetError::Kind::Address,
       ""},
      {"no host", {"vokari.test"}, {}, "", NetError::Kind::Address, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The client trusts only `ca` in every row, so a certificate from `other` fails even though
    // its name is right.
    const auto served = (row.other_authority ? other : ca).issue_server(row.names, row.addresses);
    const Outcome got = connect_as(row.host, served, ca.cert_pem());
    if (row.error) {
      ASSERT_TRUE(got.error.has_value()) << "connected";
      EXPECT_EQ(got.error->kind, *row.error) << got.error->text();
    } else {
      // The message is evaluated only when the check fails, which is when error holds a value.
      EXPECT_FALSE(got.error.has_value()) << got.error->text();
      EXPECT_EQ(got.sni, row.sni) << "a name goes out as SNI, an address does not";
    }
  }
}

}  // namespace
}  // namespace vokari::net
