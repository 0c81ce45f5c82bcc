// What the inbound filter and the flow counter read of an IPv4 packet, and
// the keys they file packets under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qm::client {

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

// The fields of one IPv4 packet. Addresses are host-order numbers.
struct packetInfo {
  std::uint8_t proto = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint16_t srcPort = 0;  // TCP and UDP that are not fragments
  std::uint16_t dstPort = 0;
  std::uint8_t icmpType = 0;  // ICMP that is not a fragment
  bool hasPorts = false;      // the ports were read
  bool fragment = false;      // non-zero fragment offset
};

// Reads pkt into out. Fails for anything but a well-formed IPv4 header
// (at least 20 bytes, version 4, a header length of 20 bytes or more that
// fits), and for ICMP without a type byte or TCP and UDP without room for
// the ports (fragments beyond the first excepted). Other protocols give
// their protocol and addresses.
bool parse(std::span<const std::uint8_t> pkt, packetInfo& out);

// One connection seen from this node's side of the tunnel: the key of the
// return-traffic table.
struct flow {
  std::uint8_t proto = 0;
  std::uint32_t local = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remote = 0;
  std::uint16_t remotePort = 0;
  bool operator==(const flow&) const = default;
};

struct flowHash {
  std::size_t operator()(const flow& f) const noexcept;
};

// The flow a leaving packet starts or continues: TCP and UDP with ports,
// and ICMP echo requests (ports 0). False for anything else.
bool outFlow(std::span<const std::uint8_t> pkt, flow& out);

// The flow an arriving packet answers: the reversed ends of a packet with
// ports; for ICMP echo replies, destination-unreachable and time-exceeded
// messages (and ICMP fragments beyond the first) the echo flow between the
// two addresses. False when the packet answers nothing.
bool answeredFlow(const packetInfo& p, flow& out);

// What a host answers a packet to a closed port with: for a TCP segment
// with SYN a reset (RST and ACK, acknowledging what the segment carried),
// for a UDP datagram an ICMP port unreachable that quotes its IP header and
// first 8 bytes. Empty for anything else.
std::vector<std::uint8_t> closedPortAnswer(std::span<const std::uint8_t> pkt);

// "icmp", "tcp", "udp", or the decimal number of any other protocol.
std::string protoName(std::uint8_t proto);

// "a.b.c.d:port" of a host-order IPv4 address.
std::string endpointText(std::uint32_t addr, std::uint16_t port);

}  // namespace qm::client
