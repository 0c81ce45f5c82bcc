// For tests: a certificate authority and a server certificate it signed,
// made with OpenSSL at run time, and their PEM forms.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace qm::netio {

// A test CA and a server certificate it signed, made with OpenSSL at run time.
struct TestPKI {
  EVP_PKEY* caKey = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string caFile;

  explicit TestPKI(const std::string& san) {
    caKey = EVP_EC_gen("P-256");
    key = EVP_EC_gen("P-256");
    ca = makeCert(caKey, caKey, nullptr, "Test CA", "critical,CA:TRUE", "");
    cert = makeCert(key, caKey, ca, "relay", "CA:FALSE", san);
    caFile = (std::filesystem::temp_directory_path() / fmt::format("qm-test-ca-{}-{}.pem", ::getpid(), counter++))
                 .string();
    FILE* f = std::fopen(caFile.c_str(), "w");
    PEM_write_X509(f, ca);
    std::fclose(f);
  }
  ~TestPKI() {
    std::remove(caFile.c_str());
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }

  static X509* makeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, X509* issuer, const char* cn,
                        const char* basic, const std::string& san) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++counter);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, subjectKey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, basic);
    if (issuer == nullptr) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!san.empty()) add(NID_subject_alt_name, san);
    X509_sign(x, issuerKey, EVP_sha256());
    return x;
  }
  static inline int counter = 0;
};

// PEM text of a certificate or key.
inline std::string PEMOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}
inline std::string PEMOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace qm::netio
