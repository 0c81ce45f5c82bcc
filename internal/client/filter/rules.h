// The packet filter's rules as the network map gives them, compiled for
// matching against arriving IPv4 packets.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "internal/client/filter/packet.h"
#include "internal/client/records/records.h"

namespace qm::client {

// An IPv4 prefix as a network and a mask (host order).
struct v4Prefix {
  std::uint32_t net = 0;
  std::uint32_t mask = 0;
  bool contains(std::uint32_t a) const { return (a & mask) == net; }
};

struct compiledRule {
  // Only IPv4 prefixes are kept: an IPv6 prefix counts for the rule's
  // survival but never holds a packet's address.
  std::vector<v4Prefix> src;
  std::vector<v4Prefix> dst;
  std::uint8_t proto = 0;  // 0: any
  std::vector<std::array<std::uint16_t, 2>> ports;  // destination ports, both ends included
  bool allPorts = false;  // one pair is [0, 65535]

  // True when this rule admits the packet.
  bool admits(const packetInfo& p) const;
};

// The usable rules of a filter, in its order. A rule with an unknown
// protocol word (the words are case-sensitive), or without a valid source
// or destination prefix, is left out; prefixes that do not parse (a bare
// address among them) are skipped.
std::vector<compiledRule> compileFilter(const PacketFilter& filter);

// True when some rule admits the packet.
bool rulesAdmit(const std::vector<compiledRule>& rules, const packetInfo& p);

}  // namespace qm::client
