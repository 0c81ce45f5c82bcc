#include "internal/wgkey/wgkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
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

bool DecodeHexKey(std::string_view hex, Bytes32& out) {
  if (hex.size() != 2 * kKeyLen) return false;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes32 b;
  for (std::size_t i = 0; i < kKeyLen; i++) {
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      Wipe(b);
      return false;
    }
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  out = b;
  Wipe(b);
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

namespace {

std::string hexOf(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * b.size());
  for (std::uint8_t v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

bool allZero(const Bytes32& b) {
  std::uint8_t acc = 0;
  for (auto v : b) acc |= v;
  return acc == 0;
}

// Decodes "" as the zero key and strict base64 of 32 bytes as the key.
errors::Expected<void> decodeText(std::string_view text, Bytes32& out) {
  if (text.empty()) {
    Wipe(out);
    return {};
  }
  Bytes32 b;
  if (!DecodeKey(text, b)) return errors::Fail("bad key");
  out = b;
  Wipe(b);
  return {};
}

}  // namespace

bool NodeKey::IsZero() const { return allZero(bytes); }

std::string NodeKey::Base64() const { return jsonx::EncodeBase64(bytes); }

std::string NodeKey::Hex() const { return hexOf(bytes); }

std::string NodeKey::String() const { return hexOf(std::span(bytes).first(4)); }

std::string NodeKey::MarshalText() const { return IsZero() ? std::string() : Base64(); }

errors::Expected<void> NodeKey::UnmarshalText(std::string_view text) { return decodeText(text, bytes); }

errors::Expected<NodeKey> ParseNodeKey(std::string_view text) {
  NodeKey k;
  if (!DecodeKey(text, k.bytes)) return errors::Fail("bad key");
  return k;
}

errors::Expected<NodeKey> ParseNodeKeyHex(std::string_view hex) {
  NodeKey k;
  if (!DecodeHexKey(hex, k.bytes)) return errors::Fail("key must be 64 hex digits");
  return k;
}

PrivateKey::PrivateKey(PrivateKey&& o) noexcept : bytes_(o.bytes_) { o.Clear(); }

PrivateKey& PrivateKey::operator=(const PrivateKey& o) {
  if (this != &o) {
    Clear();
    bytes_ = o.bytes_;
  }
  return *this;
}

PrivateKey& PrivateKey::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    Clear();
    bytes_ = o.bytes_;
    o.Clear();
  }
  return *this;
}

PrivateKey::~PrivateKey() { Clear(); }

void PrivateKey::Clear() { Wipe(bytes_); }

errors::Expected<PrivateKey> PrivateKey::Generate() {
  auto b = NewPrivate();
  if (!b) return std::unexpected(b.error());
  PrivateKey k(*b);
  Wipe(*b);
  return k;
}

bool PrivateKey::IsZero() const { return allZero(bytes_); }

errors::Expected<NodeKey> PrivateKey::Public() const {
  if (IsZero()) return errors::Fail("x25519: invalid private key");
  auto pub = PublicOf(bytes_);
  if (!pub) return std::unexpected(pub.error());
  return NodeKey{*pub};
}

std::string PrivateKey::Base64() const { return jsonx::EncodeBase64(bytes_); }

std::string PrivateKey::Hex() const { return hexOf(bytes_); }

std::string PrivateKey::MarshalText() const { return IsZero() ? std::string() : Base64(); }

errors::Expected<void> PrivateKey::UnmarshalText(std::string_view text) { return decodeText(text, bytes_); }

bool operator==(const PrivateKey& a, const PrivateKey& b) { return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), kKeyLen) == 0; }

errors::Expected<PrivateKey> ParsePrivateKey(std::string_view text) {
  PrivateKey k;
  if (text.empty()) return errors::Fail("bad key");
  if (auto r = k.UnmarshalText(text); !r) return std::unexpected(r.error());
  return k;
}

errors::Expected<KeyPair> Generate() {
  auto priv = PrivateKey::Generate();
  if (!priv) return std::unexpected(priv.error());
  auto pub = priv->Public();
  if (!pub) return std::unexpected(pub.error());
  return KeyPair{std::move(*priv), *pub};
}

}  // namespace qm::wgkey

std::size_t std::hash<qm::wgkey::NodeKey>::operator()(const qm::wgkey::NodeKey& k) const noexcept {
  std::size_t h;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

