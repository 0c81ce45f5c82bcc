// For tests: a P-256 approver key that signs as the desktop app's key store
// does (ECDSA over SHA-256, DER, over the approval prefix and the message).
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/approver/records.h"

namespace qm::approver {

class TestSigner {
 public:
  explicit TestSigner(std::string format = "p256") : format_(std::move(format)) {
    key_ = EVP_EC_gen("P-256");
    if (key_ == nullptr) throw std::runtime_error("EVP_EC_gen");
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // The public key as an uncompressed point.
  Key PublicKey() const {
    jsonx::Bytes point(65);
    std::size_t n = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &n);
    point.resize(n);
    return MakeKey(point, format_);
  }

  Signature Sign(std::string_view message) const {
    std::string data(kMessagePrefix);
    data += message;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t n = 0;
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    jsonx::Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    return Signature{.format = format_, .signature = sig};
  }

  // The signature that allows the request with this id and challenge.
  Signature Allow(std::string_view id, std::string_view challenge) const { return Sign(AllowMessage(id, challenge)); }

 private:
  std::string format_;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qm::approver
