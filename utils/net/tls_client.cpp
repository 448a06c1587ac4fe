/*
 * Ties a TLS connection to its expected host before the handshake and converts step errors to
 * NetError.
 */
#include "utils/net/tls_client.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace vokari::net {

std::expected<void, NetError> expect_server_host(SSL* ssl, const std::string& host) {
  // The TLS library reads C strings: a NUL would cut the host short to another one.
  if (host.empty() || host.find('\0') != std::string::npos)
    return std::unexpected(NetError{NetError::Kind::Address, 0, "bad host"});
  // Parsing serves as the test: a host that reads as an IP address is matched against the
  // certificate's addresses, anything else is handled as a name.
  boost::system::error_code not_address;
  boost::asio::ip::make_address(host, not_address);
  if (!not_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return std::unexpected(NetError{NetError::Kind::Address, 0, "bad IP address"});
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
      return std::unexpected(NetError{NetError::Kind::Address, 0, "bad host name"});
  }
  // Passing the current callback back keeps it, as a null here would replace it; only the mode
  // changes.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl));
  return {};
}

NetError net_error(NetError::Kind kind, const boost::system::error_code& ec) {
  // A timeout overrides the step's own kind.
  if (ec == boost::beast::error::timeout) return NetError{NetError::Kind::TimedOut, 0, ec.message()};
  return NetError{kind, 0, ec.message()};
}

}  // namespace vokari::net
