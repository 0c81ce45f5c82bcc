#include "internal/lancast/lancast.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace qm::lancast {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

bool denied(std::uint16_t port) { return std::find(kDenied.begin(), kDenied.end(), port) != kDenied.end(); }

netaddr::Addr addrAt(const std::uint8_t* p) { return netaddr::Addr::From4({p[0], p[1], p[2], p[3]}); }

constexpr std::chrono::milliseconds kDuplicate{150};
constexpr std::size_t kRecentPrune = 256;
constexpr double kBurst = 60, kPerSecond = 30;

}  // namespace

netaddr::Addr lastAddr(const netaddr::Prefix& p) {
  auto a = p.addr().As4();
  std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  int bits = p.bits();
  std::uint32_t host = bits >= 32 ? 0 : (bits <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> bits));
  v |= host;
  return netaddr::Addr::From4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::optional<Broadcast> classify(std::span<const std::uint8_t> pkt, const std::vector<netaddr::Prefix>& own) {
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 17) return std::nullopt;
  std::size_t ihl = std::size_t(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return std::nullopt;
  if ((be16(&pkt[6]) & 0x3FFF) != 0) return std::nullopt;  // a fragment
  netaddr::Addr src = addrAt(&pkt[12]), dst = addrAt(&pkt[16]);
  if (std::none_of(own.begin(), own.end(), [&](const netaddr::Prefix& p) { return p.addr() == src; })) {
    return std::nullopt;
  }
  static const auto multicast = *netaddr::Prefix::Parse("224.0.0.0/4");
  static const auto localControl = *netaddr::Prefix::Parse("224.0.0.0/24");
  static const auto ssdp = *netaddr::Addr::Parse("239.255.255.250");
  static const auto limited = *netaddr::Addr::Parse("255.255.255.255");
  if (dst == limited) {
  } else if (multicast.Contains(dst)) {
    if (localControl.Contains(dst) || dst == ssdp) return std::nullopt;
  } else if (std::none_of(own.begin(), own.end(),
                          [&](const netaddr::Prefix& p) { return p.bits() < 32 && lastAddr(p) == dst; })) {
    return std::nullopt;
  }
  const std::uint8_t* udp = &pkt[ihl];
  std::uint16_t sport = be16(udp), dport = be16(udp + 2), len = be16(udp + 4);
  if (len < 8 || len > pkt.size() - ihl || len - 8u > kMaxPayload) return std::nullopt;
  if (sport == 0 || dport == 0 || denied(sport) || denied(dport)) return std::nullopt;
  return Broadcast{sport, dport, pkt.subspan(ihl + 8, len - 8u)};
}

std::vector<std::uint8_t> datagram(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload,
                                   const netaddr::Addr& src, const netaddr::Addr& dst) {
  const std::uint16_t len = static_cast<std::uint16_t>(8 + payload.size());
  std::vector<std::uint8_t> out = {std::uint8_t(srcPort >> 8), std::uint8_t(srcPort), std::uint8_t(dstPort >> 8),
                                   std::uint8_t(dstPort),      std::uint8_t(len >> 8), std::uint8_t(len),
                                   0,                          0};
  out.insert(out.end(), payload.begin(), payload.end());
  std::uint32_t sum = 0;
  auto add = [&](std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); i += 2) {
      sum += (std::uint32_t(b[i]) << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    }
  };
  auto s4 = src.As4(), d4 = dst.As4();
  add(s4);
  add(d4);
  sum += 17 + len;
  add(out);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  std::uint16_t check = static_cast<std::uint16_t>(~sum);
  if (check == 0) check = 0xFFFF;
  out[6] = std::uint8_t(check >> 8);
  out[7] = std::uint8_t(check);
  return out;
}

gate::gate() {
  while (seed_ == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&seed_), sizeof seed_);
}

std::uint64_t gate::hash(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload) const {
  // FNV-1a over the seed, the ports and the payload.
  std::uint64_t h = 1469598103934665603ull ^ seed_;
  auto mix = [&](std::uint8_t b) {
    h ^= b;
    h *= 1099511628211ull;
  };
  for (std::uint8_t b : {std::uint8_t(srcPort >> 8), std::uint8_t(srcPort), std::uint8_t(dstPort >> 8),
                         std::uint8_t(dstPort)}) {
    mix(b);
  }
  for (std::uint8_t b : payload) mix(b);
  return h;
}

bool gate::allow(std::uint16_t srcPort, std::uint16_t dstPort, std::span<const std::uint8_t> payload, Time now) {
  std::uint64_t h = hash(srcPort, dstPort, payload);
  if (auto it = recent_.find(h); it != recent_.end() && now - it->second < kDuplicate) return false;
  if (recent_.size() > kRecentPrune) std::erase_if(recent_, [&](const auto& e) { return now - e.second >= kDuplicate; });
  recent_[h] = now;
  if (last_) tokens_ = std::min(kBurst, tokens_ + kPerSecond * std::chrono::duration<double>(now - *last_).count());
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

const std::array<bpfInsn, 10>& filterProgram() {
  static const std::array<bpfInsn, 10> prog = {{
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),             // EtherType
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 7),  // IPv4, else reject
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),             // IPv4 protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 5),      // UDP, else reject
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 30),             // destination's first byte
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 224, 2, 0),     // multicast and above: accept
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 33),             // destination's last byte
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 255, 0, 1),     // .255: accept, else reject
      BPF_STMT(BPF_RET | BPF_K, 2048),
      BPF_STMT(BPF_RET | BPF_K, 0),
  }};
  return prog;
}

void frames(std::span<const std::uint8_t> buf, const std::function<void(std::span<const std::uint8_t>)>& fn) {
  std::size_t off = 0;
  while (buf.size() - off >= 20) {
    std::uint16_t hdrlen;
    std::uint32_t caplen;
    std::memcpy(&hdrlen, &buf[off + 16], 2);  // the machine's byte order
    std::memcpy(&caplen, &buf[off + 8], 4);
    std::size_t rest = buf.size() - off;
    if (hdrlen < 20 || std::size_t(hdrlen) + caplen > rest) return;
    if (caplen > 14) fn(buf.subspan(off + hdrlen + 14, caplen - 14));
    std::size_t step = (std::size_t(hdrlen) + caplen + 3) & ~std::size_t(3);
    if (step == 0 || step > rest) return;
    off += step;
  }
}

}  // namespace qm::lancast
