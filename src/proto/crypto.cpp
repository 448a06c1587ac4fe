#include "src/proto/crypto.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "utils/fault.h"

namespace vokari::proto {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) fault_stop("sodium_init failed");
    return true;
  }();
  (void)ready;
}

}  // namespace

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool xchacha20poly1305_seal_in_place(const Key32& key, const Nonce24& nonce, ByteView aad,
                                     std::span<std::uint8_t> text) {
  ensure_sodium();
  constexpr std::size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (text.size() < tag || text.size() - tag > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return false;
  const std::size_t n = text.size() - tag;
  unsigned long long tag_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text.data(), text.data() + n, &tag_len, text.data(), n,
                                                             aad.data(), aad.size(), nullptr, nonce.data(),
                                                             key.data()) == 0;
}

bool xchacha20poly1305_open_to(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView sealed,
                               std::uint8_t* out) {
  ensure_sodium();
  constexpr std::size_t tag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (sealed.size() < tag) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), sealed.size() - tag,
                                                             sealed.data() + sealed.size() - tag, aad.data(),
                                                             aad.size(), nonce.data(), key.data()) == 0;
}

std::optional<Bytes> xchacha20poly1305_seal(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView plain) {
  Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (!plain.empty()) std::copy(plain.begin(), plain.end(), out.begin());
  if (!xchacha20poly1305_seal_in_place(key, nonce, aad, out)) return std::nullopt;
  return out;
}

std::optional<Bytes> xchacha20poly1305_open(const Key32& key, const Nonce24& nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  Bytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (!xchacha20poly1305_open_to(key, nonce, aad, sealed, out.data())) return std::nullopt;
  return out;
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& sig) {
  return ed25519_point_decodes(key) && detail::ed25519_verify_point_checked(key, message, sig);
}

namespace {

// The y coordinates (little-endian, sign bit clear) of the eight points of small order:
// 1 (the identity), -1 (order 2), 0 (order 4) and the two of order 8.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY = {{
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
}};

// Whether the encoding's y is that of a point of small order (either sign).
bool small_order_y(const std::uint8_t* encoding) {
  for (const auto& y : kSmallOrderY) {
    bool same = (encoding[31] & 0x7f) == y[31];
    for (int i = 0; i < 31 && same; ++i) same = encoding[i] == y[i];
    if (same) return true;
  }
  return false;
}

// The rules as OpenSSL implements them (S < L, cofactorless on the encoded R, any key
// that decodes).
bool openssl_verify(const PublicKey& key, ByteView message, const Signature& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) fault_stop("EVP_MD_CTX allocation failed");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  static const std::uint8_t empty = 0;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.empty() ? &empty : message.data(),
                          message.size()) == 1;
}

}  // namespace

bool detail::ed25519_verify_point_checked(const PublicKey& key, ByteView message, const Signature& sig) {
  ensure_sodium();
  // libsodium checks the same equation the same way (S < L, [S]B - [k]A encoded and
  // compared with R) and refuses besides only keys and R of small order, which the rules
  // accept when the equation holds. What it accepts is accepted; for what it refuses with
  // such a key or R, the answer comes from the rules' own implementation.
  if (crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), key.data()) == 0) return true;
  if (!small_order_y(key.data()) && !small_order_y(sig.data())) return false;
  return openssl_verify(key, message, sig);
}

}  // namespace vokari::proto
