// A TLS certificate (chain and private key) parsed once from PEM, shared by
// the handshakes that present it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/errors/errors.h"

namespace qm::netio {

class Certificate {
 public:
  // The chain (leaf first) and its private key, which must match the leaf.
  // Errors: "no certificate in PEM", "bad private key", "private key does not match the certificate".
  static errors::Expected<std::shared_ptr<const Certificate>> Parse(std::string_view chainPEM, std::string_view keyPEM);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* Leaf() const { return chain_.front(); }
  // The certificates after the leaf.
  std::vector<X509*> Intermediates() const { return {chain_.begin() + 1, chain_.end()}; }
  EVP_PKEY* Key() const { return key_; }
  // The leaf's DNS names (subject alternative names), in order.
  const std::vector<std::string>& DNSNames() const { return dnsNames_; }

 private:
  Certificate() = default;
  std::vector<X509*> chain_;
  EVP_PKEY* key_ = nullptr;
  std::vector<std::string> dnsNames_;
};

}  // namespace qm::netio
