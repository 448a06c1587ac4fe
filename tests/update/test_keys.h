#pragma once
// The update signing key of the tests: a fixed seed and its public half. The test client
// is built with the public half as its update key.

#include <string>
#include <string_view>

#include "src/proto/keys.h"
#include "src/proto/signatures.h"

namespace vokari::update::testing {

inline constexpr std::string_view kTestSeedHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
inline constexpr std::string_view kTestPublicKeyHex = "2543b92ff1095511476adc8369db6ddc933665a11978dda1404ee1066ca9559d";

inline std::uint8_t hex_byte(std::string_view two) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  return static_cast<std::uint8_t>(digit(two[0]) << 4 | digit(two[1]));
}

template <class Array>
Array from_hex(std::string_view hex) {
  Array out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = hex_byte(hex.substr(2 * i, 2));
  return out;
}

inline proto::PublicKey test_public_key() { return from_hex<proto::PublicKey>(kTestPublicKeyHex); }

// The manifest's signature text (128 lower-case hexadecimal digits) under the test key.
inline std::string sign_manifest(std::string_view version, std::string_view sha256_text) {
  const auto signer = proto::identity_from_seed(from_hex<proto::Key32>(kTestSeedHex));
  const std::string text = proto::manifest_signed_text(version, sha256_text);
  const auto sig = signer.sign(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : sig) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace vokari::update::testing
