// Test-only: self-signed P-256 certificates and keys made in a private scratch directory, for
// the TLS tests of every layer. Not part of the library.
#ifndef QV_SECURITY_TESTING_TESTCERTS_H
#define QV_SECURITY_TESTING_TESTCERTS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace qv_test {

class CertDir {
 public:
  CertDir() {
    char t[] = "/tmp/qvtlsXXXXXX";
    dir_ = mkdtemp(t);
  }
  ~CertDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;

  // Writes name.pem and name.key (0600) for a new P-256 key and a self-signed certificate.
  void make(const std::string& name) {
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(pkey, nullptr);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, n);
    ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
    FILE* f = std::fopen(cert(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fchmod(fileno(f), 0600);
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  std::string cert(const std::string& n) const { return dir_ + "/" + n + ".pem"; }
  std::string key(const std::string& n) const { return dir_ + "/" + n + ".key"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace qv_test

#endif
