// Test support: a small IPv4 UDP packet to push through a device or a mesh.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/netaddr/netaddr.h"

namespace qm::wg::testutil {

// An IPv4 UDP packet from src to dst whose payload is `tag` repeated.
inline std::vector<std::uint8_t> ipPacket(std::string_view src, std::string_view dst, std::uint8_t tag,
                                          std::size_t payload = 40) {
  std::vector<std::uint8_t> p(28 + payload, tag);
  std::size_t len = p.size();
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<std::uint8_t>(len >> 8);
  p[3] = static_cast<std::uint8_t>(len);
  p[8] = 64;
  p[9] = 17;
  auto s = netaddr::Addr::Parse(src)->As4(), d = netaddr::Addr::Parse(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

}  // namespace qm::wg::testutil
