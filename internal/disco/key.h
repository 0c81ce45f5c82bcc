// Disco keys: the X25519 key pair that seals path-discovery messages, and
// the per-peer sealing key derived from it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"
#include "internal/wgkey/wgkey.h"

namespace qm::disco {

// A disco public key; the zero value is all zeros.
struct Public {
  std::array<std::uint8_t, 32> bytes{};

  bool IsZero() const;
  // Standard base64 with padding, 44 characters.
  std::string String() const;
  // The first 8 hex digits, for log lines.
  std::string ShortString() const;

  friend bool operator==(const Public&, const Public&) = default;
  friend std::strong_ordering operator<=>(const Public&, const Public&) = default;
};

// Strict standard base64 of exactly 32 bytes; otherwise the error
// "disco: public key must be base64 of 32 bytes" and an all-zero key.
errors::Expected<Public> ParsePublic(std::string_view text);

// The sealing key of one pair of peers (AES-256-GCM). Both ends derive the
// same value. Made once per peer and only read afterwards, so it may be
// used by any number of threads at once.
class Shared {
 public:
  Shared() = default;
  Shared(const Shared& o) = default;
  Shared& operator=(const Shared& o) = default;
  ~Shared();

  bool IsValid() const { return valid_; }
  const std::array<std::uint8_t, 32>& aeadKey() const { return key_; }

 private:
  friend class Key;
  std::array<std::uint8_t, 32> key_{};
  bool valid_ = false;
};

// A disco private key. Its bytes are wiped when it dies and when it is
// moved from (the source becomes the empty key). Never logged.
class Key {
 public:
  // An empty key; use GenerateKey or ParsePrivate.
  Key() = default;

  // Standard base64 of the 32 private bytes, 44 characters.
  std::string String() const;
  disco::Public Public() const { return pub_; }
  // The sealing key shared with peer. A peer key of low order (the
  // all-zero key among them) is refused.
  errors::Expected<disco::Shared> Shared(const disco::Public& peer) const;

  bool IsZero() const;

  // The state file's text: String, or "" for the empty key. Reading takes
  // the same ("" gives the empty key) and refuses anything else.
  std::string MarshalText() const;
  errors::Expected<void> UnmarshalText(std::string_view text);

  // Compares in constant time.
  friend bool operator==(const Key& a, const Key& b) { return a.priv_ == b.priv_; }

 private:
  friend errors::Expected<Key> GenerateKey();
  friend errors::Expected<Key> ParsePrivate(std::string_view text);
  static errors::Expected<Key> fromBytes(const std::array<std::uint8_t, 32>& priv);

  wgkey::PrivateKey priv_;
  disco::Public pub_;
};

// A fresh private key from the secure random source.
errors::Expected<Key> GenerateKey();
// Standard base64 with padding (the unused low bits are not tested); a
// decoding error comes back unchanged, a length other than 32 bytes gives
// "x25519: invalid private key size".
errors::Expected<Key> ParsePrivate(std::string_view text);

}  // namespace qm::disco

template <>
struct std::hash<qm::disco::Public> {
  std::size_t operator()(const qm::disco::Public& p) const noexcept;
};
