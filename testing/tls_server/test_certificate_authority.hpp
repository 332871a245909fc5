#pragma once
// A certificate authority made for one test run: a fresh P-256 key and self-signed CA
// certificate, which issues server certificates for given host names. Clients trust it through
// their session's additional trusted certificates; nothing is written to disk.

#include <memory>
#include <string>
#include <vector>

namespace tamrel {

// A server's certificate and private key, PEM-encoded.
struct ServerCertificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string commonName = "Tamrel Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The CA certificate that clients trust.
  const std::string& certificatePEM() const noexcept;
  // A certificate for `hostNames` (DNS names; "127.0.0.1" and other IPv4 literals become IP
  // entries), valid from an hour ago for a day, for TLS servers only.
  ServerCertificate issue(const std::vector<std::string>& hostNames) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamrel
