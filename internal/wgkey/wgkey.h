// Node keys: X25519 key pairs handled as 44-character standard base64 text,
// plus the X25519 and base64 primitives that the disco keys share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.h"

namespace qm::wgkey {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kKeyTextLen = 44;
using Bytes32 = std::array<std::uint8_t, kKeyLen>;

struct KeyPair {
  std::string privateKey;  // standard base64, 44 characters
  std::string publicKey;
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
