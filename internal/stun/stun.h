// The little of STUN (RFC 5389) the node needs: telling STUN datagrams apart
// on a shared socket, Binding requests, and the mapped address of a Binding
// success response.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "internal/errors/errors.h"
#include "internal/netaddr/netaddr.h"

namespace qm::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderLen = 20;

using TxID = std::array<std::uint8_t, 12>;

// True for a datagram of at least 20 bytes whose two top bits are zero,
// which carries the magic cookie, and which holds the body its header
// announces.
bool Is(std::span<const std::uint8_t> datagram);

// 12 bytes from the secure random source.
TxID NewTxID();

// The 20-byte Binding request with this transaction id.
std::array<std::uint8_t, kHeaderLen> Request(const TxID& txid);

// The mapped endpoint of a Binding success response: the first
// XOR-MAPPED-ADDRESS that decodes, else the last MAPPED-ADDRESS that decodes.
// txid receives the transaction id whenever the datagram has a STUN header
// (and zeros otherwise); it is only meaningful without an error. Errors:
// "stun: not a binding success response", "stun: response has no mapped
// address".
errors::Expected<netaddr::AddrPort> ParseResponse(std::span<const std::uint8_t> datagram, TxID& txid);

}  // namespace qm::stun
