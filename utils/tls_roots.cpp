/*
 * Builds TLS client contexts whose trust comes from compiled-in PEM text plus the caller's own.
 * `for_each_certificate` does the parsing for both counting and loading: it hands each certificate
 * to a sink, which either accepts it or ends the walk. `make_client_context` uses a sink that adds
 * to the context's store. Bad built-in roots stop the program, while bad extra ones come back as
 * an error text.
 */
#include "utils/tls_roots.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "utils/fault.h"

namespace vokari::tls {
namespace detail {
extern const unsigned char kBuiltinRoots[];
extern const std::size_t kBuiltinRootsSize;
}  // namespace detail

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Calls `sink` for every certificate in `pem`. Returns the count, or an error when a
// PEM block does not parse. Text outside PEM blocks is ignored.
template <class Sink>
std::expected<std::size_t, std::string> for_each_certificate(std::string_view pem, Sink&& sink) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(std::string("no memory for the certificate text"));
  std::size_t n = 0;
  for (;;) {
    // OpenSSL's error queue is per thread and outlives calls, so it is emptied first; the error
    // peeked at below then belongs to this read.
    ERR_clear_error();
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // The normal end: no further PEM block begins. Empty text also ends here, with a count of 0.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      return std::unexpected(std::string("a certificate does not parse"));
    }
    if (!sink(cert.get())) return std::unexpected(std::string("a certificate could not be added"));
    ++n;
  }
  return n;
}

}  // namespace

void init_process() {
  // A function-local static runs its initializer once, even when several threads arrive together.
  static const bool done = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    return true;
  }();
  (void)done;
}

std::string_view builtin_roots_pem() {
  return {reinterpret_cast<const char*>(detail::kBuiltinRoots), detail::kBuiltinRootsSize};
}

std::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem) {
  return for_each_certificate(pem, [](X509*) { return true; });
}

std::expected<boost::asio::ssl::context, std::string> make_client_context(
    const std::vector<std::string>& extra_ca_pem) {
  init_process();
  namespace ssl = boost::asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  auto add = [store](X509* cert) {
    // The store takes its own reference, so the loop's `unique_ptr` can still free its one.
    if (X509_STORE_add_cert(store, cert) == 1) return true;
    // The same certificate twice is not an error.
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    return ERR_GET_REASON(err) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
  };
  auto builtin = for_each_certificate(builtin_roots_pem(), add);
  if (!builtin || *builtin == 0) fault_stop("compiled-in root certificates do not load");
  for (const auto& pem : extra_ca_pem) {
    auto extra = for_each_certificate(pem, add);
    // Certificates added before the failure don't matter: the store goes away with `ctx`.
    if (!extra) return std::unexpected(extra.error());
    // Text without a PEM block parses without error, so a count of 0 is refused separately.
    if (*extra == 0) return std::unexpected(std::string("no certificate in the extra trust anchors"));
  }
  return ctx;
}

}  // namespace vokari::tls
