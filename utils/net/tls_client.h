#pragma once
// The client side of TLS for every secure connection the program opens (the signalling
// link and the update download): the server's certificate chain is verified against the
// context's trust anchors, and the certificate must name the host the program meant to
// reach: an IP address among its addresses, a name among its names (a wildcard only as
// a whole left-most label). A name also goes out as SNI; an address does not.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/ssl/verify_mode.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <string>

#include "utils/net/net_error.h"

using SSL = struct ssl_st;

namespace vokari::net {

// Sets up a client connection, before its handshake, to accept only a certificate for
// `host` (and sends a name as SNI). A host that is empty, holds a NUL or is not usable
// by the TLS library is an `Address` error.
std::expected<void, NetError> expect_server_host(SSL* ssl, const std::string& host);

// The error of a failed step: `kind`, or `TimedOut` when the step's time limit ended it.
NetError net_error(NetError::Kind kind, const boost::system::error_code& ec);

// The client handshake on a connected stream (an asio TLS stream or one like it), with
// the server checked for `host` as above; a failure is a `Tls` error (or `TimedOut`).
template <class Stream>
boost::asio::awaitable<std::expected<void, NetError>> tls_client_handshake(Stream& stream, const std::string& host) {
  if (auto expected = expect_server_host(stream.native_handle(), host); !expected)
    co_return std::unexpected(std::move(expected.error()));
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(net_error(NetError::Kind::Tls, ec));
  co_return std::expected<void, NetError>{};
}

}  // namespace vokari::net
