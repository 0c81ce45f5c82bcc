#include "internal/netio/tls_cert.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace qm::netio {

Certificate::~Certificate() {
  for (X509* c : chain_) X509_free(c);
  EVP_PKEY_free(key_);
}

errors::Expected<std::shared_ptr<const Certificate>> Certificate::Parse(std::string_view chainPEM,
                                                                       std::string_view keyPEM) {
  std::shared_ptr<Certificate> c(new Certificate());
  {
    BIO* bio = BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) c->chain_.push_back(x);
    BIO_free(bio);
  }
  if (c->chain_.empty()) return errors::Fail(errors::Errorf("no certificate in PEM"));
  {
    BIO* bio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    c->key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  if (c->key_ == nullptr) return errors::Fail(errors::Errorf("bad private key"));
  if (X509_check_private_key(c->Leaf(), c->key_) != 1) {
    return errors::Fail(errors::Errorf("private key does not match the certificate"));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c->Leaf(), NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = n->d.dNSName;
      c->dnsNames_.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    GENERAL_NAMES_free(names);
  }
  return std::shared_ptr<const Certificate>(std::move(c));
}

}  // namespace qm::netio
