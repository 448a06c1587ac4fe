#pragma once
// The update signing key of the tests: a fixed seed and its public half. The test client
// is built with the public half as its update key.

#include <string>
#include <string_view>

#include "src/proto/keys.h"
#include "src/proto/signatures.h"
#include "tests/support/hex.h"

namespace vokari::update::testing {

inline constexpr std::string_view kTestSeedHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
inline constexpr std::string_view kTestPublicKeyHex =
    "2543b92ff1095511476adc8369db6ddc933665a11978dda1404ee1066ca9559d";

inline proto::PublicKey test_public_key() { return proto::testkit::hex_array<32>(kTestPublicKeyHex); }

// The manifest's signature text (128 lower-case hexadecimal digits) under the test key.
inline std::string sign_manifest(std::string_view version, std::string_view sha256_text) {
  const auto signer = proto::identity_from_seed(proto::testkit::hex_array<32>(kTestSeedHex));
  const std::string text = proto::manifest_signed_text(version, sha256_text);
  const auto sig = signer.sign(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return proto::testkit::to_hex(sig);
}

}  // namespace vokari::update::testing
