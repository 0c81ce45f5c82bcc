// Fuzz target for what a capture hands over: the walk over a read's
// records, and each packet's classification; a carried packet's copy must
// verify.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/lancast/lancast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  static const std::vector<netaddr::Prefix> own = {*netaddr::Prefix::Parse("192.168.1.20/24"),
                                                   *netaddr::Prefix::Parse("10.0.0.2/8")};
  static const auto self = *netaddr::Addr::Parse("100.64.0.5"), peer = *netaddr::Addr::Parse("100.64.0.9");
  std::span<const std::uint8_t> in(data, size);
  auto check = [&](std::span<const std::uint8_t> packet) {
    if (packet.data() < data || packet.data() + packet.size() > data + size) std::abort();
    auto b = lancast::classify(packet, own);
    if (!b) return;
    if (b->payload.size() > lancast::kMaxPayload || b->srcPort == 0 || b->dstPort == 0) std::abort();
    if (b->payload.data() < packet.data() || b->payload.data() + b->payload.size() > packet.data() + packet.size()) {
      std::abort();
    }
    for (auto p : {b->srcPort, b->dstPort}) {
      if (std::find(lancast::kDenied.begin(), lancast::kDenied.end(), p) != lancast::kDenied.end()) std::abort();
    }
    auto d = lancast::datagram(b->srcPort, b->dstPort, b->payload, self, peer);
    std::uint32_t sum = 0;
    auto add = [&](std::span<const std::uint8_t> s) {
      for (std::size_t i = 0; i < s.size(); i += 2) sum += (std::uint32_t(s[i]) << 8) | (i + 1 < s.size() ? s[i + 1] : 0);
    };
    auto s4 = self.As4(), p4 = peer.As4();
    add(s4);
    add(p4);
    sum += 17 + static_cast<std::uint32_t>(d.size());
    add(d);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    if (sum != 0xFFFF) std::abort();
  };
  // The input as one read of capture records, and as one packet.
  lancast::frames(in, check);
  check(in);
  return 0;
}
