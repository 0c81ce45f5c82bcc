// The primitives under disco sealing: HKDF-SHA256 and AES-256-GCM with a
// 12-byte nonce and a 16-byte tag, on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::disco {

inline constexpr std::size_t kGCMNonceLen = 12;
inline constexpr std::size_t kGCMTagLen = 16;

// HKDF-SHA256 (extract and expand); an empty salt is a salt of zeros. Fills
// out and returns true, or false on a library failure.
bool HKDFSHA256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// AES-256-GCM. GCMSeal appends the ciphertext and its tag to out; GCMOpen
// appends the plaintext to out and returns false when the tag does not
// match (out then stays as it was).
bool GCMSeal(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
// Seals data where it lies and writes its tag.
bool GCMSealInPlace(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
                    std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                    std::span<std::uint8_t, kGCMTagLen> tag);
bool GCMOpen(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t, kGCMNonceLen> nonce,
             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed, std::vector<std::uint8_t>& out);

}  // namespace qm::disco
