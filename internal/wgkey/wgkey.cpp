#include "internal/wgkey/wgkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "internal/jsonx/base64.h"

namespace qm::wgkey {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Pkey fromPrivate(const Bytes32& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

}  // namespace

void Wipe(std::span<std::uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

errors::Expected<std::vector<std::uint8_t>> DecodeStrict(std::string_view text) {
  auto b = jsonx::DecodeBase64(text);
  if (!b) return b;
  // Only the canonical text of the bytes is strict: anything else differs in
  // the unused bits of the last data character.
  if (jsonx::EncodeBase64(*b) != text) {
    std::size_t last = text.find_last_not_of('=');
    Wipe(*b);
    return errors::Fail("illegal base64 data at input byte {}", last);
  }
  return b;
}

bool DecodeKey(std::string_view text, Bytes32& out) {
  if (text.size() != kKeyTextLen) return false;
  auto b = DecodeStrict(text);
  if (!b || b->size() != kKeyLen) return false;
  std::copy(b->begin(), b->end(), out.begin());
  Wipe(*b);
  return true;
}

bool ValidPublic(std::string_view text) {
  Bytes32 k;
  return DecodeKey(text, k);
}

errors::Expected<Bytes32> NewPrivate() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  Bytes32 priv;
  std::size_t n = priv.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), priv.data(), &n) != 1 || n != priv.size()) {
    return errors::Fail("x25519: key generation failed");
  }
  return priv;
}

errors::Expected<Bytes32> PublicOf(const Bytes32& priv) {
  Pkey key = fromPrivate(priv);
  Bytes32 pub;
  std::size_t n = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != pub.size()) {
    return errors::Fail("x25519: invalid private key");
  }
  return pub;
}

errors::Expected<Bytes32> Shared(const Bytes32& priv, const Bytes32& peer) {
  Pkey own = fromPrivate(priv);
  Pkey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!own || !other) return errors::Fail("x25519: invalid key");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  Bytes32 secret;
  std::size_t n = secret.size();
  // OpenSSL refuses an all-zero result, which a low-order peer key gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1 || n != secret.size()) {
    return errors::Fail("x25519: bad remote key: low order point");
  }
  return secret;
}

errors::Expected<KeyPair> Generate() {
  auto priv = NewPrivate();
  if (!priv) return std::unexpected(priv.error());
  auto pub = PublicOf(*priv);
  if (!pub) return std::unexpected(pub.error());
  KeyPair kp{jsonx::EncodeBase64(*priv), jsonx::EncodeBase64(*pub)};
  Wipe(*priv);
  return kp;
}

}  // namespace qm::wgkey
