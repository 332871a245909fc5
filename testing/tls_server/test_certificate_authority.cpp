/*
 * Builds a throwaway certificate authority with OpenSSL. The constructor makes a P-256 key and a
 * self-signed CA certificate and keeps that certificate's PEM. Each issue() call makes a new key
 * and a server certificate signed with the CA key, naming every host in its subject alternative
 * names, and returns both as PEM. Every OpenSSL step goes through check, which turns a failure
 * into std::runtime_error.
 */
#include "testing/tls_server/test_certificate_authority.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tamrel {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    // The OpenSSL error queue is emptied so that a later failure is not reported alongside stale
    // errors.
    ERR_clear_error();
    throw std::runtime_error(std::string("test certificate: ") + what + " failed");
  }
}

// These deleters free keys and certificates on every path, including when check throws.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key makeKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key generation");
  return key;
}

std::string toPEM(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio && write(bio, object) == 1, "PEM encoding");
  char* data = nullptr;
  // The memory BIO's data has no terminating null, so the returned length sets the string's size.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string certificateToPEM(X509* cert) {
  // A lambda without captures converts to the plain function pointer that toPEM takes.
  return toPEM([](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, cert);
}

std::string keyToPEM(EVP_PKEY* key) {
  return toPEM(
      [](BIO* b, void* k) {
        // No cipher and no password are given, so the private key is written unencrypted.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names both issuer and subject, which the key identifier values "hash" and "keyid"
  // need.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  // The certificate takes its own copy of the extension, so the one built here is freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, not yet signed; `issuer` null for self-signed.
Cert makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version numbers start at 0, so 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // Clearing the top bit keeps the 128-bit serial number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Only IPv4 literals are detected. Anything else, IPv6 included, is listed as a DNS name.
bool isIPv4(const std::string& host) {
  in_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

}  // namespace

struct TestCertificateAuthority::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority(std::string commonName)
    : impl_(std::make_unique<Impl>()) {
  impl_->key = makeKey();
  impl_->cert = makeCertificate(impl_->key.get(), commonName, nullptr);
  X509* c = impl_->cert.get();
  // The certificate is its own issuer, so the subject key identifier is a hash of its own key.
  // issue() later takes this identifier through "keyid".
  addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "CA signature");
  impl_->pem = certificateToPEM(c);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificatePEM() const noexcept {
  return impl_->pem;
}

ServerCertificate TestCertificateAuthority::issue(const std::vector<std::string>& hostNames) const {
  // The first name also becomes the certificate's common name.
  if (hostNames.empty()) throw std::invalid_argument("a server certificate needs a host name");
  Key key = makeKey();
  Cert cert = makeCertificate(key.get(), hostNames.front(), impl_->cert.get());
  X509* c = cert.get();
  X509* ca = impl_->cert.get();
  std::string names;
  for (const auto& host : hostNames) {
    if (!names.empty()) names += ',';
    names += (isIPv4(host) ? "IP:" : "DNS:") + host;
  }
  addExtension(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(c, ca, NID_key_usage, "critical,digitalSignature");
  addExtension(c, ca, NID_ext_key_usage, "serverAuth");
  addExtension(c, ca, NID_subject_alt_name, names);
  addExtension(c, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "certificate signature");
  // The new server key is returned with the certificate, while the CA key stays inside Impl.
  return {certificateToPEM(c), keyToPEM(key.get())};
}

}  // namespace tamrel
