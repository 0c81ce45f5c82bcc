#include "internal/client/filter/packet.h"

#include <algorithm>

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

namespace {

std::uint16_t checksum(std::span<const std::uint8_t> b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t{b[i]} << 8 | b[i + 1];
  if (b.size() % 2 != 0) sum += std::uint32_t{b.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// An IPv4 header from the packet's destination back to its source.
std::vector<std::uint8_t> replyHeader(std::span<const std::uint8_t> in, std::uint8_t proto, std::size_t payload) {
  std::vector<std::uint8_t> p(20 + payload, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  std::copy(in.begin() + 16, in.begin() + 20, p.begin() + 12);
  std::copy(in.begin() + 12, in.begin() + 16, p.begin() + 16);
  put16(p, 10, checksum(std::span(p).first(20)));
  return p;
}

}  // namespace

std::vector<std::uint8_t> closedPortAnswer(std::span<const std::uint8_t> pkt) {
  packetInfo info;
  if (!parse(pkt, info) || !info.hasPorts || info.fragment) return {};
  const std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
  if (info.proto == kProtoTCP) {
    if (pkt.size() < ihl + 20 || (pkt[ihl + 13] & 0x02) == 0) return {};
    const std::size_t total = std::min<std::size_t>(pkt.size(), std::size_t{pkt[2]} << 8 | pkt[3]);
    const std::size_t dataOff = static_cast<std::size_t>(pkt[ihl + 12] >> 4) * 4;
    const std::size_t data = total > ihl + dataOff ? total - ihl - dataOff : 0;
    std::uint32_t seq = std::uint32_t{pkt[ihl + 4]} << 24 | std::uint32_t{pkt[ihl + 5]} << 16 |
                        std::uint32_t{pkt[ihl + 6]} << 8 | pkt[ihl + 7];
    std::uint32_t ack = seq + static_cast<std::uint32_t>(data) + 1;  // the SYN counts one
    auto p = replyHeader(pkt, kProtoTCP, 20);
    put16(p, 20, info.dstPort);
    put16(p, 22, info.srcPort);
    for (int i = 0; i < 4; i++) p[28 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
    p[32] = 5 << 4;
    p[33] = 0x14;  // RST, ACK
    // The pseudo-header: addresses, protocol and TCP length.
    std::uint32_t pseudo = 0;
    for (int i = 12; i < 20; i += 2) pseudo += std::uint32_t{p[i]} << 8 | p[i + 1];
    pseudo += kProtoTCP + 20;
    put16(p, 36, checksum(std::span(p).subspan(20), pseudo));
    return p;
  }
  if (info.proto == kProtoUDP) {
    const std::size_t quoted = std::min(pkt.size(), ihl + 8);
    auto p = replyHeader(pkt, kProtoICMP, 8 + quoted);
    p[20] = 3;  // destination unreachable
    p[21] = 3;  // port unreachable
    std::copy(pkt.begin(), pkt.begin() + static_cast<std::ptrdiff_t>(quoted), p.begin() + 28);
    put16(p, 22, checksum(std::span(p).subspan(20)));
    return p;
  }
  return {};
}

}  // namespace qm::client
