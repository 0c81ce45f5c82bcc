#include "internal/ed25519/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace qm::ed25519 {

namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using mdPtr = std::unique_ptr<EVP_MD_CTX, mdFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

errors::Expected<KeyPair> Generate() {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  KeyPair kp;
  std::size_t seedLen = kp.seed.size(), pubLen = kp.pub.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), kp.seed.data(), &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), kp.pub.data(), &pubLen) != 1 || seedLen != 32 || pubLen != 32) {
    OPENSSL_cleanse(kp.seed.data(), kp.seed.size());
    return errors::Fail("ed25519: key generation failed");
  }
  return kp;
}

errors::Expected<Signature> Sign(std::span<const std::uint8_t, 32> seed, std::string_view msg) {
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  mdPtr md(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t n = sig.size();
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &n, bytes(msg), msg.size()) != 1 || n != sig.size()) {
    return errors::Fail("ed25519: signing failed");
  }
  return sig;
}

bool Verify(std::span<const std::uint8_t, 32> pub, std::span<const std::uint8_t> sig, std::string_view msg) {
  if (sig.size() != 64) return false;
  pkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  mdPtr md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), bytes(msg), msg.size()) == 1;
}

}  // namespace qm::ed25519
