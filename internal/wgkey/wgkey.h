// The node's WireGuard keys: the node key (the public half, which names the
// node in the map, the state file, the transport and the device) and the
// private key, as types that hold bytes. Text forms exist only at the
// edges: standard base64 (44 characters) in the state file and the JSON
// records, lower-case hex in the device's configuration protocol, the first
// 8 hex digits of a node key in log lines. A private key is never logged.
// Also the X25519 and base64 primitives that the disco keys share.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::wgkey {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kKeyTextLen = 44;
using Bytes32 = std::array<std::uint8_t, kKeyLen>;

// A node key. The zero value (all zeros) stands for no key.
struct NodeKey {
  Bytes32 bytes{};

  bool IsZero() const;
  // Standard base64 with padding, 44 characters (the map's form).
  std::string Base64() const;
  // 64 lower-case hex digits (the device configuration's form).
  std::string Hex() const;
  // The first 8 lower-case hex digits, as log lines name a node.
  std::string String() const;

  // The state file's text: Base64, or "" for the zero key. Reading takes
  // the same ("" gives the zero key) and refuses anything else.
  std::string MarshalText() const;
  errors::Expected<void> UnmarshalText(std::string_view text);

  friend bool operator==(const NodeKey&, const NodeKey&) = default;
  friend std::strong_ordering operator<=>(const NodeKey&, const NodeKey&) = default;
};

// Strict standard base64 of 32 bytes (see DecodeStrict); else "bad key".
errors::Expected<NodeKey> ParseNodeKey(std::string_view text);
// 64 hex digits in either case (the device's configuration and endpoint
// text); else "key must be 64 hex digits".
errors::Expected<NodeKey> ParseNodeKeyHex(std::string_view hex);

// A WireGuard (X25519) private key. The zero value stands for no key. Its
// bytes are wiped when the object dies, when it is moved from (the source
// becomes the zero key) and before another key is assigned over it.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(const Bytes32& bytes) : bytes_(bytes) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey(PrivateKey&& o) noexcept;
  PrivateKey& operator=(const PrivateKey& o);
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  ~PrivateKey();

  // A fresh key from the secure random source.
  static errors::Expected<PrivateKey> Generate();

  bool IsZero() const;
  const Bytes32& Bytes() const { return bytes_; }
  // The node key of this private key; fails for the zero key.
  errors::Expected<NodeKey> Public() const;
  // Standard base64 (the state file's form) and lower-case hex (the
  // device's form) of the secret bytes: for those edges only.
  std::string Base64() const;
  std::string Hex() const;
  // Wipes the bytes; the key becomes the zero key.
  void Clear();

  // As for NodeKey: Base64 or "" for the zero key.
  std::string MarshalText() const;
  errors::Expected<void> UnmarshalText(std::string_view text);

  // Compares in constant time.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

 private:
  Bytes32 bytes_{};
};

// Strict standard base64 of 32 bytes; else "bad key".
errors::Expected<PrivateKey> ParsePrivateKey(std::string_view text);

struct KeyPair {
  PrivateKey privateKey;
  NodeKey publicKey;
};

// A fresh key pair from the secure random source.
errors::Expected<KeyPair> Generate();

// True for exactly 44 characters of strict standard base64 (padding
// present, unused low bits zero) that decode to 32 bytes.
bool ValidPublic(std::string_view text);

// Strict standard base64 (text that standard base64 with padding writes for
// its bytes, and nothing else: the unused low bits of the last data
// character must be zero). The error reads "illegal base64 data at input
// byte N". Encoding is jsonx::EncodeBase64.
errors::Expected<std::vector<std::uint8_t>> DecodeStrict(std::string_view text);
// Strict decoding of a 32-byte key; false for anything else.
bool DecodeKey(std::string_view text, Bytes32& out);
// Exactly 64 hex digits in either case; false for anything else.
bool DecodeHexKey(std::string_view hex, Bytes32& out);

// The X25519 public key of a private key.
errors::Expected<Bytes32> PublicOf(const Bytes32& priv);
// A fresh X25519 private key.
errors::Expected<Bytes32> NewPrivate();
// X25519(priv, peer). Fails for a peer key of low order (an all-zero
// shared secret), the all-zero key among them.
errors::Expected<Bytes32> Shared(const Bytes32& priv, const Bytes32& peer);

// Overwrites secret bytes in a way the compiler keeps.
void Wipe(std::span<std::uint8_t> b);

}  // namespace qm::wgkey

template <>
struct std::hash<qm::wgkey::NodeKey> {
  std::size_t operator()(const qm::wgkey::NodeKey& k) const noexcept;
};
