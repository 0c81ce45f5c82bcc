#include "internal/disco/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <limits>
#include <memory>

namespace qm::disco {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const EVP_CIPHER* aesGCM() {
  // Fetched once; the fetched object is shared and never freed.
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// A context set up for the cipher; null when that fails.
EVP_CIPHER_CTX* newCtx() {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || aesGCM() == nullptr || EVP_EncryptInit_ex2(ctx.get(), aesGCM(), nullptr, nullptr, nullptr) != 1) {
    return nullptr;
  }
  return ctx.release();
}

// One cipher context per thread, set up for the cipher once and given each
// packet's key and nonce afresh (without the cipher, which would reset
// the context and set it up again), so that sealing allocates nothing per
// call and any thread may seal at once.
EVP_CIPHER_CTX* threadCtx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(newCtx());
  return ctx.get();
}

bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

bool HKDFSHA256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

namespace {

// Seals n bytes from src to dst (the same place, or apart) and writes the tag.
bool gcmSeal(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
             std::span<const std::uint8_t> aad, const std::uint8_t* src, std::size_t n, std::uint8_t* dst,
             std::uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = threadCtx();
  if (ctx == nullptr || !fitsInt(aad.size()) || !fitsInt(n)) return false;
  int len = 0, fin = 0;
  return EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
         (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
         (n == 0 || EVP_EncryptUpdate(ctx, dst, &len, src, static_cast<int>(n)) == 1) &&
         EVP_EncryptFinal_ex(ctx, dst + len, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGCMTagLen, tag) == 1;
}

}  // namespace

bool GCMSeal(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  out.resize(start + plain.size() + kGCMTagLen);
  std::uint8_t* dst = out.data() + start;
  bool ok = gcmSeal(key, nonce, aad, plain.data(), plain.size(), dst, dst + plain.size());
  if (!ok) out.resize(start);
  return ok;
}

bool GCMSealInPlace(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
                    std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                    std::span<std::uint8_t, kGCMTagLen> tag) {
  return gcmSeal(key, nonce, aad, data.data(), data.size(), data.data(), tag.data());
}

bool GCMOpen(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out) {
  EVP_CIPHER_CTX* ctx = threadCtx();
  if (ctx == nullptr || sealed.size() < kGCMTagLen || !fitsInt(aad.size()) ||
      !fitsInt(sealed.size())) {
    return false;
  }
  std::size_t body = sealed.size() - kGCMTagLen;
  std::size_t start = out.size();
  out.resize(start + body);
  std::uint8_t* dst = out.data() + start;
  // The library reads the expected tag through a non-const pointer.
  std::array<std::uint8_t, kGCMTagLen> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  int len = 0, fin = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, key.data(), nonce.data(), nullptr) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx, dst, &len, sealed.data(), static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGCMTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst + len, &fin) == 1;
  if (!ok) out.resize(start);
  return ok;
}

}  // namespace qm::disco
