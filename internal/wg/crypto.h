// The primitives of the handshake and the data path: X25519, BLAKE2s-256,
// HMAC-BLAKE2s and the key derivation built on it, keyed BLAKE2s-128,
// ChaCha20-Poly1305 and XChaCha20-Poly1305. Everything but XChaCha20 goes
// through OpenSSL; the data path's cipher contexts stay keyed per key and per
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace qm::wg {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t TagSize = 16;

using Key = std::array<std::uint8_t, KeySize>;
using Hash = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

using Bytes = std::span<const std::uint8_t>;

inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Wipes secret bytes in a way the compiler keeps.
void Wipe(void* p, std::size_t n);
template <class T, std::size_t N>
void Wipe(std::array<T, N>& a) {
  Wipe(a.data(), sizeof(T) * N);
}

// Fills buf from the system's secure random source.
void RandomBytes(std::span<std::uint8_t> buf);

// A fresh clamped X25519 private key.
Key GeneratePrivateKey();
// The public half of a private key.
Key PublicKey(const Key& priv);
// X25519; fails for a result of all zeros (a low-order peer key).
errors::Expected<Key> SharedSecret(const Key& priv, const Key& pub);

// An X25519 public key parsed once, for many exchanges with it (a peer's
// static key): each parse costs OpenSSL a look-up through its names.
// Exchanges with it may run on several threads at once.
class X25519Public {
 public:
  explicit X25519Public(const Key& pub);
  ~X25519Public();
  X25519Public(const X25519Public&) = delete;
  X25519Public& operator=(const X25519Public&) = delete;

 private:
  friend class X25519Key;
  evp_pkey_st* key_ = nullptr;
};

// An X25519 private key parsed once (which works out its public half), so
// that each exchange with it is one scalar multiplication and no parsing.
// Exchanges may run on several threads at once.
class X25519Key {
 public:
  explicit X25519Key(const Key& priv);
  // A key pair whose public half is known already (made from priv here
  // before): no scalar multiplication.
  X25519Key(const Key& priv, const Key& pub);
  ~X25519Key();
  X25519Key(const X25519Key&) = delete;
  X25519Key& operator=(const X25519Key&) = delete;
  const Key& Public() const { return pub_; }
  // As SharedSecret.
  errors::Expected<Key> Shared(const Key& pub) const;
  errors::Expected<Key> Shared(const X25519Public& pub) const;

 private:
  evp_pkey_st* key_ = nullptr;
  Key pub_{};
};

bool IsZero(Bytes b);
// Constant-time comparison of two equally long byte strings.
bool Equal(Bytes a, Bytes b);

// BLAKE2s-256 of the concatenation of the parts.
Hash Blake2s(std::initializer_list<Bytes> parts);
// HMAC over BLAKE2s-256.
Hash HmacBlake2s(Bytes key, std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac Mac16(Bytes key, Bytes data);

// The handshake's key derivation: n outputs of HMAC chaining from the key.
void Kdf(const Hash& key, Bytes input, std::span<Hash> out);

// ChaCha20-Poly1305 with a 64-bit counter nonce (32 zero bits, then the
// counter little-endian). Seal writes len(plain)+16 bytes to out; Open writes
// len(sealed)-16 bytes and fails on a bad tag. out may equal the input.
// Without additional data (transport packets) the calling thread keeps the
// context keyed for the next packet under the same key.
bool Seal(const Key& key, std::uint64_t counter, Bytes plain, Bytes ad, std::uint8_t* out);
bool Open(const Key& key, std::uint64_t counter, Bytes sealed, Bytes ad, std::uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XSeal(const Key& key, Bytes nonce24, Bytes plain, Bytes ad, std::uint8_t* out);
bool XOpen(const Key& key, Bytes nonce24, Bytes sealed, Bytes ad, std::uint8_t* out);

// Lower-case hex, and its strict decoding of exactly 32 bytes (either case).
std::string ToHex(Bytes b);
errors::Expected<Key> KeyFromHex(std::string_view hex);
// Standard base64 of 32 bytes, and its decoding.
std::string KeyToBase64(const Key& k);
errors::Expected<Key> KeyFromBase64(std::string_view text);

}  // namespace qm::wg
