#pragma once
// TLS client contexts shared by every secure connection of the program.
//
// Certificates are verified against a set of public root certificates compiled into
// the program (taken from the build machine's certificate bundle). Tests add their own
// certificate authority through `extra_ca_pem`; there is no way to skip verification.

#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vokari::tls {

// Installs the TLS library's default provider for the whole process. Idempotent; call
// once at start-up before any connection is made (contexts made below call it too).
void init_process();

// The compiled-in public roots as one PEM text.
std::string_view builtin_roots_pem();

// Number of certificates in `pem`, or an error text when one of them does not parse.
std::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem);

// A client context: TLS 1.2 or later, peer verification on, trust anchors = the
// compiled-in roots plus every certificate in each of `extra_ca_pem`. The host is checked
// per connection by the caller (net::WsLink: SNI and OpenSSL's own host or address check).
// Fails with a text when an extra certificate does not parse.
std::expected<boost::asio::ssl::context, std::string> make_client_context(
    const std::vector<std::string>& extra_ca_pem = {});

}  // namespace vokari::tls
