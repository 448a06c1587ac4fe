/*
 * Builds a throwaway certificate authority with OpenSSL and issues server certificates from it.
 * The constructor makes the authority's key and self-signed certificate; issue_server makes a
 * fresh key and a certificate that names the authority as issuer, then signs it with the
 * authority's key. Both go through new_cert, then add_ext, then X509_sign, and the signature has
 * to come last because it covers the names, dates and extensions. A failure in key generation, in
 * building an extension or in signing surfaces as a std::runtime_error from check.
 */
#include "testing/signal_server/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace vokari::testkit {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "key generation");
  return k;
}

// The context carries both certificates because values such as "hash" and "keyid:always" are
// computed from them, so the subject's public key must be set before this is called. X509_add_ext
// stores a copy, which is why ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller must extend, sign and free. A null issuer_cert
// means self-issued: the subject name is used as the issuer name too.
X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer_cert) {
  X509* c = X509_new();
  check(c != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 16 bytes of DER; a first byte of 0x9c becomes 0x1c
  // and needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 2 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer_cert ? X509_get_subject_name(issuer_cert) : name);
  return c;
}

std::string x509_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The BIO still owns the memory behind data, so the text is copied before BIO_free.
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

struct TestCa::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestCa::TestCa(const std::string& common_name) : impl_(new Impl) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key, common_name, nullptr);
  add_ext(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue_server relies on this identifier: its "keyid:always" copies it from the authority's
  // certificate.
  add_ext(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "signing the authority");
  cert_pem_ = x509_pem(impl_->cert);
}

TestCa::~TestCa() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

CertifiedKey TestCa::issue_server(const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ip_addresses) const {
  EVP_PKEY* key = new_key();
  // The common name is the first DNS name, else the first IP address, else "server".
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  X509* c = new_cert(key, cn, impl_->cert);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  add_ext(c, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, impl_->cert, NID_key_usage, "critical,digitalSignature");
  add_ext(c, impl_->cert, NID_ext_key_usage, "serverAuth");
  add_ext(c, impl_->cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) add_ext(c, impl_->cert, NID_subject_alt_name, san);
  check(X509_sign(c, impl_->key, EVP_sha256()) > 0, "signing the server certificate");
  CertifiedKey out{x509_pem(c), key_pem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace vokari::testkit
