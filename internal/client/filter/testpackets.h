// IPv4 packets for the filter's tests and benchmark.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/client/filter/packet.h"
#include "internal/netaddr/netaddr.h"

namespace qm::client::testpkt {

inline std::uint32_t ip(std::string_view s) {
  auto b = netaddr::Addr::Parse(s).value().As4();
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

struct header {
  std::uint8_t proto = kProtoTCP;
  std::string_view src = "100.64.0.1";
  std::string_view dst = "100.64.0.5";
  std::uint16_t srcPort = 40000;
  std::uint16_t dstPort = 22;
  std::uint8_t icmpType = 8;
  std::uint16_t fragOffset = 0;  // in 8-byte units
  bool moreFragments = false;
  std::size_t payload = 20;  // bytes after the header (ports or ICMP type first)
  std::size_t options = 0;   // header option bytes, a multiple of 4
};

inline std::vector<std::uint8_t> make(const header& s) {
  std::size_t hlen = 20 + s.options;
  std::vector<std::uint8_t> p(hlen + s.payload, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | hlen / 4);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  std::uint16_t frag = static_cast<std::uint16_t>((s.moreFragments ? 0x2000 : 0) | (s.fragOffset & 0x1fff));
  p[6] = static_cast<std::uint8_t>(frag >> 8);
  p[7] = static_cast<std::uint8_t>(frag);
  p[8] = 64;
  p[9] = s.proto;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(12, ip(s.src));
  put32(16, ip(s.dst));
  if (s.proto == kProtoICMP && s.payload >= 1) p[hlen] = s.icmpType;
  if ((s.proto == kProtoTCP || s.proto == kProtoUDP) && s.payload >= 4) {
    p[hlen] = static_cast<std::uint8_t>(s.srcPort >> 8);
    p[hlen + 1] = static_cast<std::uint8_t>(s.srcPort);
    p[hlen + 2] = static_cast<std::uint8_t>(s.dstPort >> 8);
    p[hlen + 3] = static_cast<std::uint8_t>(s.dstPort);
  }
  return p;
}

}  // namespace qm::client::testpkt
