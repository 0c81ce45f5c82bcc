#include "internal/disco/key.h"

#include <cstring>

#include <fmt/format.h>

#include "internal/disco/crypto.h"
#include "internal/jsonx/base64.h"
#include "internal/wgkey/wgkey.h"

namespace qm::disco {

namespace {

// The key-derivation label: this protocol and its version, 16 bytes.
constexpr std::string_view kInfo = "quillmere-disco1";
static_assert(kInfo.size() == 16);

bool allZero(const std::array<std::uint8_t, 32>& b) {
  std::uint8_t acc = 0;
  for (auto v : b) acc |= v;
  return acc == 0;
}

}  // namespace

bool Public::IsZero() const { return allZero(bytes); }

std::string Public::String() const { return jsonx::EncodeBase64(bytes); }

std::string Public::ShortString() const { return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]); }

errors::Expected<Public> ParsePublic(std::string_view text) {
  Public p;
  if (!wgkey::DecodeKey(text, p.bytes)) {
    return errors::Fail("disco: public key must be base64 of 32 bytes");
  }
  return p;
}

Shared::~Shared() { wgkey::Wipe(key_); }

bool Key::IsZero() const { return priv_.IsZero(); }

std::string Key::String() const { return priv_.Base64(); }

std::string Key::MarshalText() const { return IsZero() ? std::string() : String(); }

errors::Expected<void> Key::UnmarshalText(std::string_view text) {
  if (text.empty()) {
    *this = Key();
    return {};
  }
  auto k = ParsePrivate(text);
  if (!k) return std::unexpected(k.error());
  *this = std::move(*k);
  return {};
}

errors::Expected<Key> Key::fromBytes(const std::array<std::uint8_t, 32>& priv) {
  auto pub = wgkey::PublicOf(priv);
  if (!pub) return std::unexpected(pub.error());
  Key k;
  k.priv_ = wgkey::PrivateKey(priv);
  k.pub_.bytes = *pub;
  return k;
}

errors::Expected<Key> GenerateKey() {
  auto priv = wgkey::NewPrivate();
  if (!priv) return std::unexpected(priv.error());
  auto k = Key::fromBytes(*priv);
  wgkey::Wipe(*priv);
  return k;
}

errors::Expected<Key> ParsePrivate(std::string_view text) {
  auto raw = jsonx::DecodeBase64(text);
  if (!raw) return std::unexpected(raw.error());
  if (raw->size() != 32) {
    wgkey::Wipe(*raw);
    return errors::Fail("x25519: invalid private key size");
  }
  std::array<std::uint8_t, 32> priv;
  std::memcpy(priv.data(), raw->data(), 32);
  wgkey::Wipe(*raw);
  auto k = Key::fromBytes(priv);
  wgkey::Wipe(priv);
  return k;
}

errors::Expected<disco::Shared> Key::Shared(const disco::Public& peer) const {
  if (peer.IsZero()) return errors::Fail("x25519: bad remote key: low order point");
  auto secret = wgkey::Shared(priv_.Bytes(), peer.bytes);
  if (!secret) return std::unexpected(secret.error());
  disco::Shared s;
  bool ok = HKDFSHA256(*secret, {}, std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()),
                       s.key_);
  wgkey::Wipe(*secret);
  if (!ok) return errors::Fail("disco: key derivation failed");
  s.valid_ = true;
  return s;
}

}  // namespace qm::disco

std::size_t std::hash<qm::disco::Public>::operator()(const qm::disco::Public& p) const noexcept {
  std::size_t h;
  std::memcpy(&h, p.bytes.data(), sizeof h);
  return h;
}
