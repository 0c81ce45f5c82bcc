// Disco packets: the sealed path-discovery messages that peers exchange on
// the transport's UDP port and through the relay.
//
// Packet: magic "CVdsc" 0x01 (6), sender's disco public key (32), nonce (12),
// then the AES-256-GCM sealing of the message body with the 50-byte header
// as associated data. The package is pure: no state, no sockets, no logging.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/disco/key.h"
#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::disco {

inline constexpr std::array<std::uint8_t, 6> kMagic = {'C', 'V', 'd', 's', 'c', 0x01};
inline constexpr std::size_t kHeaderLen = 6 + 32 + 12;
// Bytes a sealed packet adds to its body.
inline constexpr std::size_t kOverhead = kHeaderLen + 16;

// Message types.
inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kPong = 2;
inline constexpr std::uint8_t kPunch = 3;
inline constexpr std::uint8_t kSpray = 4;
inline constexpr std::uint8_t kSprayGo = 5;

// Entries a message carries at most.
inline constexpr std::size_t kMaxEndpoints = 16;
inline constexpr std::size_t kMaxRanges = 8;

using TxID = std::array<std::uint8_t, 12>;

// A range of ports, low to high inclusive.
struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// One decoded message body. Fields a type does not use stay empty.
struct Message {
  std::uint8_t type = 0;
  TxID txid{};                           // ping, pong
  netaddr::AddrPort addr;                // pong: where the ping came from
  std::vector<netaddr::AddrPort> addrs;  // punch, spray-go
  std::vector<PortRange> ranges;         // spray

  friend bool operator==(const Message&, const Message&) = default;
};

// The plaintext body of m. Types 3 and 5 carry at most 16 endpoints, type 4
// at most 8 ranges (the rest are left out); an unknown type is its type byte.
std::vector<std::uint8_t> Encode(const Message& m);
// Decodes a plaintext body.
errors::Expected<Message> Decode(std::span<const std::uint8_t> body);

// The sealed packet of m from the sender's public key sender.
errors::Expected<std::vector<std::uint8_t>> Seal(const Shared& shared, const Public& sender, const Message& m);
// Seal into out, whose content it replaces; out keeps its capacity, so a
// buffer sealed into again and again allocates only when it grows. On
// failure out is left empty.
errors::Expected<void> SealTo(const Shared& shared, const Public& sender, const Message& m,
                              std::vector<std::uint8_t>& out);
// Opens and decodes a packet. Errors: "disco: not a disco packet",
// "disco: bad seal", or the decoding error. The sender key is not looked at.
errors::Expected<Message> Open(const Shared& shared, std::span<const std::uint8_t> packet);

// True for a datagram longer than the header that begins with the magic.
bool Looks(std::span<const std::uint8_t> datagram);
// The sender key of a packet that Looks accepted.
Public Sender(std::span<const std::uint8_t> packet);
// The nonce of a packet that Looks accepted: unique to each sealing, and
// covered by the seal, so a receiver can tell a replayed packet by it.
using Nonce = std::array<std::uint8_t, 12>;
Nonce NonceOf(std::span<const std::uint8_t> packet);

// 12 bytes from the secure random source.
TxID NewTxID();

// Fills b from the secure random source (OpenSSL's generator). Each thread
// draws from a buffer of its own that one call to the generator refills,
// since a call costs as much as thousands of bytes of output; the bytes
// drawn here become nonces and transaction ids, which travel in the clear,
// never keys. A child process made by fork starts with an empty buffer.
// False when the generator fails (b is then left as it was).
bool RandomBytes(std::span<std::uint8_t> b);

}  // namespace qm::disco
