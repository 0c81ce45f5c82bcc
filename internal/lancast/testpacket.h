// IPv4 UDP packets for the tests of this package.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::lancast {

// An IPv4 UDP packet without options from src:sport to dst:dport; frag is
// the flags and fragment offset word.
inline std::vector<std::uint8_t> udpPacket(const char* src, const char* dst, std::uint16_t sport,
                                           std::uint16_t dport, const std::vector<std::uint8_t>& payload,
                                           std::uint16_t frag = 0) {
  std::vector<std::uint8_t> p(28, 0);
  std::size_t total = p.size() + payload.size();
  p[0] = 0x45;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  p[6] = std::uint8_t(frag >> 8);
  p[7] = std::uint8_t(frag);
  p[8] = 64;
  p[9] = 17;
  auto s = netaddr::Addr::Parse(src)->As4(), d = netaddr::Addr::Parse(dst)->As4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  std::uint16_t len = std::uint16_t(8 + payload.size());
  p[20] = std::uint8_t(sport >> 8);
  p[21] = std::uint8_t(sport);
  p[22] = std::uint8_t(dport >> 8);
  p[23] = std::uint8_t(dport);
  p[24] = std::uint8_t(len >> 8);
  p[25] = std::uint8_t(len);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

}  // namespace qm::lancast
