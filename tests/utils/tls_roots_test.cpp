/*
 * Checks that the compiled-in root certificates can be counted and that a client context is
 * refused for unusable extra anchors.
 */
#include "utils/tls_roots.h"

#include <gtest/gtest.h>

namespace {

TEST(TlsRoots, CompiledInBundleHoldsManyRoots) {
  auto n = vokari::tls::count_pem_certificates(vokari::tls::builtin_roots_pem());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_GT(*n, 50u);
}

TEST(TlsRoots, ClientContextRefusesBrokenExtraAnchors) {
  EXPECT_TRUE(vokari::tls::make_client_context().has_value());
  EXPECT_FALSE(vokari::tls::make_client_context({"no certificate here"}).has_value());
  // Valid PEM markers and base64 are not enough: AAAA decodes to three zero bytes.
  EXPECT_FALSE(
      vokari::tls::make_client_context({"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}).has_value());
}

}  // namespace
