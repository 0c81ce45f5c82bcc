#include "internal/client/filter/packet.h"

#include <fmt/format.h>

namespace qm::client {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

bool parse(std::span<const std::uint8_t> pkt, packetInfo& out) {
  if (pkt.size() < 20 || pkt[0] >> 4 != 4) return false;
  std::size_t hlen = std::size_t{pkt[0] & 0x0fu} * 4;
  if (hlen < 20 || hlen > pkt.size()) return false;
  out = packetInfo{};
  out.proto = pkt[9];
  out.src = be32(&pkt[12]);
  out.dst = be32(&pkt[16]);
  if ((be16(&pkt[6]) & 0x1fff) != 0) {
    out.fragment = true;
    return true;
  }
  std::size_t rest = pkt.size() - hlen;
  switch (out.proto) {
    case kProtoICMP:
      if (rest < 1) return false;
      out.icmpType = pkt[hlen];
      break;
    case kProtoTCP:
    case kProtoUDP:
      if (rest < 4) return false;
      out.srcPort = be16(&pkt[hlen]);
      out.dstPort = be16(&pkt[hlen + 2]);
      out.hasPorts = true;
      break;
    default:
      break;
  }
  return true;
}

std::size_t flowHash::operator()(const flow& f) const noexcept {
  std::uint64_t a = std::uint64_t{f.local} << 32 | f.remote;
  std::uint64_t b = std::uint64_t{f.proto} << 32 | std::uint64_t{f.localPort} << 16 | f.remotePort;
  // A 64-bit mix (the finaliser of MurmurHash3) over both words.
  std::uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

bool outFlow(std::span<const std::uint8_t> pkt, flow& out) {
  packetInfo p;
  if (!parse(pkt, p) || p.fragment) return false;
  if (p.hasPorts) {
    out = flow{p.proto, p.src, p.srcPort, p.dst, p.dstPort};
    return true;
  }
  if (p.proto == kProtoICMP && p.icmpType == 8) {
    out = flow{kProtoICMP, p.src, 0, p.dst, 0};
    return true;
  }
  return false;
}

bool answeredFlow(const packetInfo& p, flow& out) {
  if (p.hasPorts) {
    out = flow{p.proto, p.dst, p.dstPort, p.src, p.srcPort};
    return true;
  }
  // Echo reply, destination unreachable, time exceeded; a fragment carries
  // no type and reads as 0.
  if (p.proto == kProtoICMP && (p.icmpType == 0 || p.icmpType == 3 || p.icmpType == 11)) {
    out = flow{kProtoICMP, p.dst, 0, p.src, 0};
    return true;
  }
  return false;
}

std::string protoName(std::uint8_t proto) {
  switch (proto) {
    case kProtoICMP:
      return "icmp";
    case kProtoTCP:
      return "tcp";
    case kProtoUDP:
      return "udp";
    default:
      return fmt::format("{}", proto);
  }
}

std::string endpointText(std::uint32_t a, std::uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port);
}

}  // namespace qm::client
