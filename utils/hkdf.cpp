/*
 * Computes SHA-256 and HKDF-SHA256 through OpenSSL's EVP interface. The one-shot digest and the
 * incremental class stop the program when OpenSSL fails, so their callers have no error to check.
 * The HKDF entry points share one helper that takes the mode; extract stops on failure, while the
 * two that fill a caller's buffer check its length first and return false.
 */
#include "utils/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <utility>

#include "utils/fault.h"

namespace vokari {

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
    fault_stop("SHA-256 failed");
  }
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    fault_stop("SHA-256 failed");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// The source is left with a null context: it can still be destroyed or assigned to, but update or
// finish on it stops the program.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(ByteView data) {
  if (ctx_ == nullptr) fault_stop("SHA-256 failed");
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) fault_stop("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  // A finalised context takes no more data until it is initialised again, so the second init is
  // what lets the same object hash another message.
  if (ctx == nullptr || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    fault_stop("SHA-256 failed");
  }
  return out;
}

namespace {

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// One HKDF call in the given mode; false when OpenSSL refuses it.
bool hkdf(int mode, ByteView salt, ByteView key, ByteView info, std::span<std::uint8_t> out) {
  // Fetched once and kept for the whole process; each call makes its own context, so calls share
  // no derivation state.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fault_stop("HKDF not available");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fault_stop("HKDF context allocation failed");
  char digest[] = "SHA256";
  // OpenSSL wants non-null pointers even for empty strings.
  static std::uint8_t empty = 0;
  auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? &empty : v.data()); };
  // The combined mode fills all six slots: digest, mode, key, salt, info and the end marker.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(key), key.size());
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  }
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  Sha256Digest prk{};
  if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk)) fault_stop("HKDF extract failed");
  return prk;
}

bool hkdf_sha256_expand(const Sha256Digest& prk, ByteView info, std::span<std::uint8_t> out) {
  // HKDF numbers its 32-byte blocks with one byte, from 1 to 255, so 8160 bytes pass and 8161 are
  // refused before OpenSSL is called.
  if (out.empty() || out.size() > 255 * 32) return false;
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return false;
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, out);
}

}  // namespace vokari
