#include "internal/wgkey/wgkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium/utils.h>

#include <memory>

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

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

errors::Expected<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || text.size() % 4 != 0) {
    std::size_t at = end != nullptr ? static_cast<std::size_t>(end - text.data()) : 0;
    if (at >= text.size()) at = text.empty() ? 0 : text.size() - 1;
    return errors::Fail("illegal base64 data at input byte {}", at);
  }
  out.resize(n);
  return out;
}

Pkey fromPrivate(const Bytes32& priv) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
}

}  // namespace

void Wipe(std::span<std::uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

std::string Encode(std::span<const std::uint8_t> b) {
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

errors::Expected<std::vector<std::uint8_t>> DecodeStrict(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  return decode(text);
}

errors::Expected<std::vector<std::uint8_t>> DecodeLenient(std::string_view text) {
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Clear the bits of the last data character that carry no data, then
  // decode strictly.
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') pads++;
  if (pads == 0 || text.size() < pads + 1) return decode(text);
  std::string copy(text);
  char& last = copy[copy.size() - 1 - pads];
  std::size_t v = kAlphabet.find(last);
  if (v == std::string_view::npos) return decode(text);
  last = kAlphabet[v & (pads == 1 ? 0x3c : 0x30)];
  auto r = decode(copy);
  Wipe(std::span(reinterpret_cast<std::uint8_t*>(copy.data()), copy.size()));
  return r;
}

bool DecodeKey(std::string_view text, Bytes32& out) {
  if (text.size() != kKeyTextLen) return false;
  auto b = decode(text);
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
  KeyPair kp{Encode(*priv), Encode(*pub)};
  Wipe(*priv);
  return kp;
}

}  // namespace qm::wgkey
