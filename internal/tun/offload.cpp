#include "internal/tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm::tun {
namespace {

constexpr std::uint8_t kProtoTCP = 6;
constexpr std::uint8_t kProtoUDP = 17;
constexpr std::uint8_t kTCPFin = 0x01, kTCPSyn = 0x02, kTCPRst = 0x04, kTCPPsh = 0x08, kTCPAck = 0x10, kTCPUrg = 0x20,
                       kTCPCwr = 0x80;
constexpr std::size_t kMaxIPLen = 65535;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t loadNative16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void storeNative16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

void ipv4HeaderChecksum(std::uint8_t* ip, std::size_t ihl) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd({ip, ihl}))));
}

}  // namespace

errors::Expected<VirtioHdr> VirtioHdr::Parse(std::span<const std::uint8_t> b) {
  if (b.size() < Size) return errors::Fail("tun: short virtio header");
  VirtioHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  h.hdrLen = loadNative16(&b[2]);
  h.gsoSize = loadNative16(&b[4]);
  h.csumStart = loadNative16(&b[6]);
  h.csumOffset = loadNative16(&b[8]);
  return h;
}

void VirtioHdr::Encode(std::span<std::uint8_t, Size> out) const {
  out[0] = flags;
  out[1] = gsoType;
  storeNative16(&out[2], hdrLen);
  storeNative16(&out[4], gsoSize);
  storeNative16(&out[6], csumStart);
  storeNative16(&out[8], csumOffset);
}

namespace {

// Sums the bytes at p as Internet checksum words and, with Copy, copies
// them to dst on the way (one pass over the data instead of two).
// Summing 32-bit words in the machine's order and swapping the folded sum
// gives the big-endian sum (the one's complement sum does not care about
// byte order as long as every word is read the same way). The bulk is
// summed 16 bytes at a time: each 64-bit lane adds the two 32-bit words it
// holds, which cannot overflow for any packet size.
using Lanes = std::uint64_t __attribute__((vector_size(16)));

inline Lanes wordSums(const std::uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  const Lanes low = {0xffffffffu, 0xffffffffu};
  return (v & low) + (v >> 32);
}

template <bool Copy>
std::uint64_t sumWords(const std::uint8_t* p, [[maybe_unused]] std::uint8_t* dst, std::size_t n, std::uint64_t initial) {
  Lanes a0{}, a1{}, a2{}, a3{};
  while (n >= 64) {
    if constexpr (Copy) {
      std::memcpy(dst, p, 64);
      dst += 64;
    }
    a0 += wordSums(p);
    a1 += wordSums(p + 16);
    a2 += wordSums(p + 32);
    a3 += wordSums(p + 48);
    p += 64;
    n -= 64;
  }
  Lanes a = a0 + a1 + a2 + a3;
  std::uint64_t acc = a[0] + a[1];
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (Copy) {
      std::memcpy(dst, &w, 4);
      dst += 4;
    }
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    acc += loadNative16(p);
    if constexpr (Copy) {
      std::memcpy(dst, p, 2);
      dst += 2;
    }
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    std::uint8_t last[2] = {p[0], 0};
    acc += loadNative16(last);
    if constexpr (Copy) *dst = p[0];
  }
  std::uint16_t folded = ChecksumFold(acc);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<std::uint16_t>(folded >> 8 | folded << 8);
  return initial + folded;
}

}  // namespace

std::uint64_t ChecksumAdd(std::span<const std::uint8_t> b, std::uint64_t initial) {
  return sumWords<false>(b.data(), nullptr, b.size(), initial);
}

std::uint64_t ChecksumCopy(std::uint8_t* dst, std::span<const std::uint8_t> src, std::uint64_t initial) {
  return sumWords<true>(src.data(), dst, src.size(), initial);
}

std::uint16_t ChecksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t PseudoHeaderSum(const std::uint8_t* ip, std::uint8_t proto, std::size_t l4Len) {
  std::uint64_t sum = proto + l4Len;
  if ((ip[0] >> 4) == 4) return ChecksumAdd({ip + 12, 8}, sum);
  return ChecksumAdd({ip + 8, 32}, sum);
}

namespace {

// True when a checksum asked for at start + offset lies inside a packet of
// size bytes.
bool checksumPlaceFits(std::size_t size, std::size_t start, std::size_t offset) {
  return start <= size && offset + 2 <= size - start;
}

// Stores the finished checksum of a sum at field.
void storeChecksum(std::uint8_t* field, std::uint64_t sum) {
  store16(field, static_cast<std::uint16_t>(~ChecksumFold(sum)));
}

}  // namespace

bool CompleteChecksum(std::span<std::uint8_t> packet, std::size_t start, std::size_t offset) {
  if (!checksumPlaceFits(packet.size(), start, offset)) return false;
  storeChecksum(packet.data() + start + offset, ChecksumAdd(packet.subspan(start)));
  return true;
}

errors::Expected<void> Splitter::Reset(const VirtioHdr& h, std::span<std::uint8_t> packet) {
  pkt_ = packet;
  next_ = count_ = 0;
  std::uint8_t type = h.gsoType & ~VirtioHdr::GsoECN;
  if (type == VirtioHdr::GsoNone) {
    // The checksum is completed as the packet is copied out.
    csum_ = (h.flags & VirtioHdr::NeedsCsum) != 0;
    if (csum_ && !checksumPlaceFits(packet.size(), h.csumStart, h.csumOffset)) {
      return errors::Fail("tun: checksum place outside the packet");
    }
    csumStart_ = h.csumStart;
    csumOffset_ = h.csumOffset;
    seg_ = 0;
    count_ = 1;
    return {};
  }
  if (type != VirtioHdr::GsoTCPv4 && type != VirtioHdr::GsoTCPv6 && type != VirtioHdr::GsoUDPL4) {
    return errors::Fail("tun: unknown segmentation type {}", h.gsoType);
  }
  if (h.gsoSize == 0) return errors::Fail("tun: segment size 0");
  if (packet.size() < 20) return errors::Fail("tun: short packet");
  int version = packet[0] >> 4;
  v4_ = version == 4;
  if (version != 4 && version != 6) return errors::Fail("tun: IP version {}", version);
  if ((type == VirtioHdr::GsoTCPv4 && !v4_) || (type == VirtioHdr::GsoTCPv6 && v4_)) {
    return errors::Fail("tun: segmentation type {} for IPv{}", h.gsoType, version);
  }
  std::size_t ipHdr = v4_ ? std::size_t(packet[0] & 0x0f) * 4 : 40;
  if (ipHdr < 20 || packet.size() < ipHdr) return errors::Fail("tun: short IP header");
  // The transport header starts where the checksum does (after any IPv6
  // extension headers); without that hint, right after the IP header.
  l4_ = (h.flags & VirtioHdr::NeedsCsum) ? h.csumStart : ipHdr;
  if (l4_ < ipHdr || (v4_ && l4_ != ipHdr)) return errors::Fail("tun: transport header at {}", l4_);
  udp_ = type == VirtioHdr::GsoUDPL4;
  if (v4_ && packet[9] != (udp_ ? kProtoUDP : kProtoTCP)) return errors::Fail("tun: protocol {}", packet[9]);
  if (udp_) {
    hdr_ = l4_ + 8;
  } else {
    if (packet.size() < l4_ + 20) return errors::Fail("tun: short TCP header");
    std::size_t thl = std::size_t(packet[l4_ + 12] >> 4) * 4;
    if (thl < 20) return errors::Fail("tun: TCP header length {}", thl);
    hdr_ = l4_ + thl;
  }
  if (packet.size() < hdr_) return errors::Fail("tun: short transport header");
  if (packet.size() > kMaxIPLen + (v4_ ? 0 : 40)) return errors::Fail("tun: packet of {} bytes", packet.size());
  seg_ = h.gsoSize;
  std::size_t payload = packet.size() - hdr_;
  count_ = std::max<std::size_t>(1, (payload + seg_ - 1) / seg_);
  return {};
}

std::size_t Splitter::Next(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) {
  std::size_t n = 0;
  for (; next_ < count_ && n < bufs.size() && n < sizes.size(); n++) {
    std::span<std::uint8_t> buf = bufs[n];
    if (seg_ == 0) {
      // A packet that needs no cutting.
      if (buf.size() < offset || buf.size() - offset < pkt_.size()) break;
      std::uint8_t* out = buf.data() + offset;
      if (csum_) {
        std::memcpy(out, pkt_.data(), csumStart_);
        storeChecksum(out + csumStart_ + csumOffset_, ChecksumCopy(out + csumStart_, pkt_.subspan(csumStart_)));
      } else {
        std::memcpy(out, pkt_.data(), pkt_.size());
      }
      sizes[n] = pkt_.size();
      next_++;
      continue;
    }
    std::size_t i = next_;
    std::size_t from = hdr_ + i * seg_;
    std::size_t len = std::min(seg_, pkt_.size() - std::min(pkt_.size(), from));
    std::size_t total = hdr_ + len;
    if (buf.size() < offset || buf.size() - offset < total) break;
    std::uint8_t* out = buf.data() + offset;
    std::memcpy(out, pkt_.data(), hdr_);
    // The payload is summed as it is copied; the transport header's words are
    // added once it is filled in (it ends on a 4-byte boundary).
    std::uint64_t payloadSum = ChecksumCopy(out + hdr_, pkt_.subspan(from, len));
    bool first = i == 0, last = i + 1 == count_;
    if (v4_) {
      store16(out + 2, static_cast<std::uint16_t>(total));
      store16(out + 4, static_cast<std::uint16_t>(load16(pkt_.data() + 4) + i));
      ipv4HeaderChecksum(out, l4_);
    } else {
      store16(out + 4, static_cast<std::uint16_t>(total - 40));
    }
    std::uint8_t* l4 = out + l4_;
    std::size_t l4Len = total - l4_;
    std::uint8_t proto;
    std::uint8_t* csum;
    if (udp_) {
      proto = kProtoUDP;
      store16(l4 + 4, static_cast<std::uint16_t>(l4Len));
      csum = l4 + 6;
    } else {
      proto = kProtoTCP;
      store32(l4 + 4, static_cast<std::uint32_t>(load32(pkt_.data() + l4_ + 4) + i * seg_));
      // FIN and PSH belong to the last segment, CWR to the first.
      if (!last) l4[13] &= static_cast<std::uint8_t>(~(kTCPFin | kTCPPsh));
      if (!first) l4[13] &= static_cast<std::uint8_t>(~kTCPCwr);
      csum = l4 + 16;
    }
    store16(csum, 0);
    std::uint64_t sum = ChecksumAdd({l4, hdr_ - l4_}, PseudoHeaderSum(out, proto, l4Len) + payloadSum);
    std::uint16_t c = static_cast<std::uint16_t>(~ChecksumFold(sum));
    if (udp_ && c == 0) c = 0xffff;
    store16(csum, c);
    sizes[n] = total;
    next_++;
  }
  if (n < bufs.size() && n < sizes.size() && next_ < count_) next_ = count_;  // did not fit: the rest is dropped
  return n;
}

namespace {

// A TCP packet as far as coalescing cares.
struct tcpPacket {
  bool ok = false;          // a TCP packet whose flow could be told
  bool candidate = false;   // may join or start a run
  bool v4 = false;
  std::size_t ipHdr = 0;    // where TCP starts
  std::size_t thl = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

tcpPacket parseTCP(std::span<const std::uint8_t> p) {
  tcpPacket t;
  if (p.size() < 20) return t;
  int version = p[0] >> 4;
  if (version == 4) {
    t.v4 = true;
    t.ipHdr = std::size_t(p[0] & 0x0f) * 4;
    if (t.ipHdr < 20 || p[9] != kProtoTCP || load16(&p[2]) != p.size()) return t;
    if ((load16(&p[6]) & 0x3fff) != 0) return t;  // a fragment
  } else if (version == 6) {
    t.ipHdr = 40;
    if (p.size() < 40 || p[6] != kProtoTCP || std::size_t(load16(&p[4])) + 40 != p.size()) return t;
  } else {
    return t;
  }
  if (p.size() < t.ipHdr + 20) return t;
  t.thl = std::size_t(p[t.ipHdr + 12] >> 4) * 4;
  if (t.thl < 20 || p.size() < t.ipHdr + t.thl) return t;
  t.ok = true;
  t.payload = p.size() - t.ipHdr - t.thl;
  t.seq = load32(&p[t.ipHdr + 4]);
  t.flags = p[t.ipHdr + 13];
  t.candidate = t.payload > 0 && t.ipHdr + t.thl <= sizeof(Coalesced::headers) && (!t.v4 || t.ipHdr == 20) &&
                (t.flags & ~(kTCPAck | kTCPPsh)) == 0 && (t.flags & kTCPAck);
  (void)kTCPSyn, (void)kTCPRst, (void)kTCPUrg;
  return t;
}

// Same flow: addresses and ports.
bool sameFlow(std::span<const std::uint8_t> a, const tcpPacket& ta, std::span<const std::uint8_t> b, const tcpPacket& tb) {
  if (ta.v4 != tb.v4) return false;
  bool addrs = ta.v4 ? std::memcmp(&a[12], &b[12], 8) == 0 : std::memcmp(&a[8], &b[8], 32) == 0;
  return addrs && std::memcmp(&a[ta.ipHdr], &b[tb.ipHdr], 4) == 0;
}

// b may follow a in one joined packet: the same IP fields that stay alike
// in a run (IPv4: TOS, flags, TTL; IPv6: class, label, hop limit), the same
// acknowledgment, window and options.
bool joinable(std::span<const std::uint8_t> a, const tcpPacket& ta, std::span<const std::uint8_t> b, const tcpPacket& tb) {
  if (ta.thl != tb.thl) return false;
  if (ta.v4) {
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0xe0) != (b[6] & 0xe0)) return false;
  } else {
    if (std::memcmp(&a[0], &b[0], 4) != 0 || a[7] != b[7]) return false;
  }
  const std::uint8_t* x = &a[ta.ipHdr];
  const std::uint8_t* y = &b[tb.ipHdr];
  return std::memcmp(x + 8, y + 8, 4) == 0 && std::memcmp(x + 14, y + 14, 2) == 0 &&
         std::memcmp(x + 20, y + 20, ta.thl - 20) == 0;
}

}  // namespace

void Coalesce(std::span<const std::span<std::uint8_t>> packets, std::size_t offset, std::vector<Coalesced>& out) {
  out.clear();
  struct run {
    std::size_t item;  // in out
    tcpPacket first;
    std::uint32_t nextSeq;
    std::size_t total;  // IP length so far
    bool open;
  };
  thread_local std::vector<run> runs;
  runs.clear();
  for (std::size_t i = 0; i < packets.size(); i++) {
    std::span<const std::uint8_t> p = packets[i].subspan(std::min(offset, packets[i].size()));
    tcpPacket t = parseTCP(p);
    run* r = nullptr;
    if (t.ok) {
      for (auto& x : runs) {
        if (!x.open) continue;
        std::span<const std::uint8_t> f = packets[out[x.item].first].subspan(offset);
        if (sameFlow(f, x.first, p, t)) {
          r = &x;
          break;
        }
      }
    }
    if (r && t.candidate) {
      std::span<const std::uint8_t> f = packets[out[r->item].first].subspan(offset);
      if (t.seq == r->nextSeq && t.payload <= r->first.payload && r->total + t.payload <= kMaxIPLen + (t.v4 ? 0 : 40) &&
          joinable(f, r->first, p, t)) {
        out[r->item].more.push_back(i);
        r->nextSeq += static_cast<std::uint32_t>(t.payload);
        r->total += t.payload;
        if (t.payload < r->first.payload || (t.flags & kTCPPsh)) r->open = false;
        continue;
      }
    }
    // Whatever does not continue its flow's run ends it, so that nothing of
    // the flow overtakes this packet.
    if (r) r->open = false;
    Coalesced& c = out.emplace_back();
    c.first = i;
    c.more.clear();
    c.headerLen = 0;
    c.hdr = VirtioHdr{};
    if (t.candidate && !(t.flags & kTCPPsh)) {
      runs.push_back(run{out.size() - 1, t, static_cast<std::uint32_t>(t.seq + t.payload), p.size(), true});
    }
  }
  // Rewrite the headers of each joined packet.
  for (auto& c : out) {
    if (c.more.empty()) continue;
    std::span<const std::uint8_t> f = packets[c.first].subspan(offset);
    tcpPacket t = parseTCP(f);
    std::size_t hl = t.ipHdr + t.thl;
    std::size_t total = f.size();
    std::uint8_t lastFlags = 0;
    for (std::size_t j : c.more) {
      std::span<const std::uint8_t> m = packets[j].subspan(offset);
      tcpPacket tm = parseTCP(m);
      total += tm.payload;
      lastFlags = tm.flags;
    }
    std::uint8_t* h = c.headers;
    std::memcpy(h, f.data(), hl);
    if (t.v4) {
      store16(h + 2, static_cast<std::uint16_t>(total));
      ipv4HeaderChecksum(h, t.ipHdr);
    } else {
      store16(h + 4, static_cast<std::uint16_t>(total - 40));
    }
    std::uint8_t* th = h + t.ipHdr;
    th[13] |= lastFlags & kTCPPsh;
    std::size_t l4Len = total - t.ipHdr;
    // The kernel completes the checksum from the sum of the pseudo header.
    store16(th + 16, ChecksumFold(PseudoHeaderSum(h, kProtoTCP, l4Len)));
    c.headerLen = hl;
    c.hdr.flags = VirtioHdr::NeedsCsum;
    c.hdr.gsoType = t.v4 ? VirtioHdr::GsoTCPv4 : VirtioHdr::GsoTCPv6;
    c.hdr.hdrLen = static_cast<std::uint16_t>(hl);
    c.hdr.gsoSize = static_cast<std::uint16_t>(t.payload);
    c.hdr.csumStart = static_cast<std::uint16_t>(t.ipHdr);
    c.hdr.csumOffset = 16;
  }
}

}  // namespace qm::tun
