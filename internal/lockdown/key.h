// The emergency key and its knock datagram.
//
// The key is 32 random bytes, the HMAC key of the knock. Administrators see
// it once, as "qmk_" followed by 11 groups of 5 base32 characters joined by
// "-": the key and 2 check bytes (the start of its SHA-256 digest) that
// catch typos.
//
// A knock is one 74-byte UDP datagram to the server's port 62201
// (integers big-endian):
//   0  1  version, 2
//   1  8  the sender's clock, whole Unix seconds
//   9  16 nonce, new for every datagram
//   25 1  source mode: 0 bound to the address that follows, 1 any source
//   26 16 the sender's public address (IPv4 as ::ffff:a.b.c.d); zeros in
//         any-source mode
//   42 32 HMAC-SHA256 with the key over bytes 0 to 41
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::lockdown {

using Key = std::array<std::uint8_t, 32>;
using Knock = std::array<std::uint8_t, 74>;

inline constexpr std::uint16_t kKnockPort = 62201;
inline constexpr std::uint8_t kKnockVersion = 2;

// Offsets and lengths of the knock's fields.
namespace knock {
inline constexpr std::size_t kTime = 1, kNonce = 9, kNonceLen = 16, kMode = 25, kAddr = 26, kAddrLen = 16,
                             kMAC = 42, kSigned = 42;
inline constexpr std::uint8_t kModeBound = 0, kModeAny = 1;
}  // namespace knock

// 32 bytes from the secure random source.
errors::Expected<Key> NewKey();

// "qmk_XXXXX-XXXXX-...": 69 characters.
std::string FormatKey(const Key& key);

// The key back from its text form. The "qmk_" prefix may be in any case,
// the rest in any case, with blanks around the text and the hyphens kept,
// dropped or written as blanks. Every failure gives the same error (it
// never tells which check failed).
errors::Expected<Key> ParseKey(std::string_view text);

// A knock signed with key, sent at `at`, bound to source, or for any
// source when source is invalid. Fails only without a random source.
errors::Expected<Knock> MakeKnock(const Key& key, const clock::Time& at, const netaddr::Addr& source);

// HMAC-SHA256 of the knock's signed bytes.
std::array<std::uint8_t, 32> knockMAC(const Key& key, std::span<const std::uint8_t> signedBytes);

}  // namespace qm::lockdown
