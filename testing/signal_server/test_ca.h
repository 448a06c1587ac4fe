#pragma once
// A certificate authority made fresh for one test run, and server certificates issued
// by it. Keys are P-256; certificates are valid from an hour ago for two days.

#include <string>
#include <vector>

namespace vokari::testkit {

struct CertifiedKey {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key (PKCS#8)
};

class TestCa {
 public:
  // A new self-signed authority with the given common name.
  explicit TestCa(const std::string& common_name = "Vokari test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate for the given DNS names and IP addresses.
  CertifiedKey issue_server(const std::vector<std::string>& dns_names,
                            const std::vector<std::string>& ip_addresses) const;

 private:
  struct Impl;
  Impl* impl_;
  std::string cert_pem_;
};

}  // namespace vokari::testkit
