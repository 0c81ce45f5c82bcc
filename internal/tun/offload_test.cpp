#include "internal/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace qm::tun {
namespace {

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(get16(p)) << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xffff);
}

// The plain Internet checksum, a byte pair at a time, kept apart from the
// code under test.
std::uint32_t slowSum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += get16(p + i);
  if (n % 2) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
std::uint16_t slowFold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}
std::uint32_t slowPseudo(const std::vector<std::uint8_t>& ip, std::uint8_t proto, std::size_t l4Len) {
  bool v4 = (ip[0] >> 4) == 4;
  return slowSum(ip.data() + (v4 ? 12 : 8), v4 ? 8 : 32, proto + static_cast<std::uint32_t>(l4Len));
}

struct PacketShape {
  bool v4 = true;
  bool udp = false;
  std::uint8_t flags = ACK;
  std::size_t options = 0;  // bytes of TCP options (a multiple of 4)
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint16_t window = 512;
  std::uint16_t id = 0xfffe;
  std::uint16_t srcPort = 40000;
  std::uint8_t tos = 0;
  std::uint8_t optionByte = 1;
};

// An IP packet with valid checksums carrying the payload.
std::vector<std::uint8_t> makePacket(const PacketShape& s, const std::vector<std::uint8_t>& payload) {
  std::size_t ipHdr = s.v4 ? 20 : 40;
  std::size_t l4Hdr = s.udp ? 8 : 20 + s.options;
  std::vector<std::uint8_t> p(ipHdr + l4Hdr + payload.size());
  std::uint8_t proto = s.udp ? 17 : 6;
  if (s.v4) {
    p[0] = 0x45;
    p[1] = s.tos;
    put16(&p[2], static_cast<std::uint32_t>(p.size()));
    put16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = proto;
    std::uint8_t addrs[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    put16(&p[10], static_cast<std::uint16_t>(~slowFold(slowSum(p.data(), 20))));
  } else {
    p[0] = 0x60 | (s.tos >> 4);
    p[1] = static_cast<std::uint8_t>(s.tos << 4);
    put16(&p[4], static_cast<std::uint32_t>(p.size() - 40));
    p[6] = proto;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  }
  std::uint8_t* l4 = &p[ipHdr];
  put16(l4, s.srcPort);
  put16(l4 + 2, 5201);
  if (s.udp) {
    put16(l4 + 4, static_cast<std::uint32_t>(l4Hdr + payload.size()));
  } else {
    put32(l4 + 4, s.seq);
    put32(l4 + 8, s.ack);
    l4[12] = static_cast<std::uint8_t>((l4Hdr / 4) << 4);
    l4[13] = s.flags;
    put16(l4 + 14, s.window);
    for (std::size_t i = 0; i < s.options; i++) l4[20 + i] = s.optionByte;
  }
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<long>(ipHdr + l4Hdr));
  std::size_t l4Len = p.size() - ipHdr;
  std::uint16_t c = static_cast<std::uint16_t>(~slowFold(slowSum(l4, l4Len, slowPseudo(p, proto, l4Len))));
  if (s.udp && c == 0) c = 0xffff;
  put16(l4 + (s.udp ? 6 : 16), c);
  return p;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// Checks every header field and checksum of a packet as a receiver would;
// returns its payload.
std::vector<std::uint8_t> checkPacket(const std::vector<std::uint8_t>& p, bool udp) {
  bool v4 = (p[0] >> 4) == 4;
  std::size_t ipHdr = v4 ? 20 : 40;
  if (v4) {
    EXPECT_EQ(get16(&p[2]), p.size());
    EXPECT_EQ(slowFold(slowSum(p.data(), 20)), 0xffff) << "IPv4 header checksum";
  } else {
    EXPECT_EQ(get16(&p[4]) + 40u, p.size());
  }
  std::size_t l4Len = p.size() - ipHdr;
  EXPECT_EQ(slowFold(slowSum(&p[ipHdr], l4Len, slowPseudo(p, udp ? 17 : 6, l4Len))), 0xffff) << "transport checksum";
  std::size_t l4Hdr = udp ? 8 : std::size_t(p[ipHdr + 12] >> 4) * 4;
  if (udp) {
    EXPECT_EQ(get16(&p[ipHdr + 4]), l4Len);
  }
  return {p.begin() + static_cast<long>(ipHdr + l4Hdr), p.end()};
}

// Runs the splitter over a packet with small buffers of `per` slots a call.
std::vector<std::vector<std::uint8_t>> split(const VirtioHdr& h, std::vector<std::uint8_t> pkt, std::size_t per = 64,
                                             std::size_t room = 2000) {
  Splitter sp;
  EXPECT_TRUE(sp.Reset(h, pkt));
  std::vector<std::vector<std::uint8_t>> out;
  constexpr std::size_t off = 16;
  std::vector<std::vector<std::uint8_t>> store(per, std::vector<std::uint8_t>(off + room));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(per);
  for (int guard = 0; sp.Pending() && guard < 1000; guard++) {
    std::size_t n = sp.Next(bufs, sizes, off);
    for (std::size_t i = 0; i < n; i++) out.emplace_back(store[i].begin() + off, store[i].begin() + static_cast<long>(off + sizes[i]));
    if (n == 0) break;
  }
  return out;
}

VirtioHdr gso(std::uint8_t type, std::uint16_t size, std::uint16_t start, std::uint16_t csumOffset) {
  VirtioHdr h;
  h.flags = VirtioHdr::NeedsCsum;
  h.gsoType = type;
  h.gsoSize = size;
  h.csumStart = start;
  h.csumOffset = csumOffset;
  return h;
}

TEST(Checksum, MatchesTheBytewiseSumAtEveryLengthAndAlignmentAlsoWhenCopying) {
  auto b = bytes(300, 3);
  for (std::size_t start = 0; start < 4; start++) {
    for (std::size_t n = 0; n + start <= b.size(); n += 13) {
      std::uint16_t want = slowFold(slowSum(b.data() + start, n, 5));
      EXPECT_EQ(ChecksumFold(ChecksumAdd({b.data() + start, n}, 5)), want) << start << " " << n;
      std::vector<std::uint8_t> dst(n + 2, 0xee);
      EXPECT_EQ(ChecksumFold(ChecksumCopy(dst.data() + 1, {b.data() + start, n}, 5)), want) << start << " " << n;
      EXPECT_TRUE(std::equal(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(start + n), dst.begin() + 1));
      EXPECT_EQ(dst.front(), 0xee);
      EXPECT_EQ(dst.back(), 0xee) << "wrote past the end: " << start << " " << n;
    }
  }
  // The largest packet, every word at its largest: the carries of the wide
  // sums must all come back in.
  std::vector<std::uint8_t> ones(65536, 0xff), copy(65536);
  std::uint16_t want = slowFold(slowSum(ones.data() + 1, 65535));
  EXPECT_EQ(ChecksumFold(ChecksumAdd({ones.data() + 1, 65535})), want);
  EXPECT_EQ(ChecksumFold(ChecksumCopy(copy.data(), {ones.data() + 1, 65535})), want);
}

TEST(Splitter, CutsLargePacketsAsTheKernelWould) {
  struct Case {
    const char* name;
    PacketShape shape;
    std::uint8_t type;
    std::size_t payload;
    std::uint16_t mss;
  };
  PacketShape v4psh{.flags = ACK | PSH | FIN | CWR, .options = 12, .seq = 0xfffffff0};
  PacketShape v6{.v4 = false, .flags = ACK | PSH, .options = 12};
  PacketShape v4udp{.udp = true};
  PacketShape v6udp{.v4 = false, .udp = true};
  Case cases[] = {
      {"IPv4 TCP, options, sequence and id wrapping, PSH FIN CWR", v4psh, VirtioHdr::GsoTCPv4 | VirtioHdr::GsoECN, 5000, 1388},
      {"IPv6 TCP, an exact multiple", v6, VirtioHdr::GsoTCPv6, 4 * 1368, 1368},
      {"IPv4 UDP", v4udp, VirtioHdr::GsoUDPL4, 3001, 1000},
      {"IPv6 UDP, odd segment size", v6udp, VirtioHdr::GsoUDPL4, 2000, 333},
      {"IPv4 TCP, 64 KiB", PacketShape{}, VirtioHdr::GsoTCPv4, 65535 - 40, 1448},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = bytes(c.payload);
    auto pkt = makePacket(c.shape, payload);
    std::size_t ipHdr = c.shape.v4 ? 20 : 40;
    // The kernel leaves only the pseudo header's sum in the checksum field.
    std::uint8_t* l4 = &pkt[ipHdr];
    put16(l4 + (c.shape.udp ? 6 : 16), 0x1234);
    auto segs = split(gso(c.type, c.mss, static_cast<std::uint16_t>(ipHdr), c.shape.udp ? 6 : 16), pkt, 7);
    std::size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(segs.size(), want);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < segs.size(); i++) {
      SCOPED_TRACE(i);
      const auto& s = segs[i];
      auto got = checkPacket(s, c.shape.udp);
      EXPECT_EQ(got.size(), i + 1 < segs.size() ? c.mss : c.payload - i * c.mss);
      joined.insert(joined.end(), got.begin(), got.end());
      if (c.shape.v4) {
        EXPECT_EQ(get16(&s[4]), static_cast<std::uint16_t>(c.shape.id + i)) << "IPv4 ids count up";
      }
      if (!c.shape.udp) {
        const std::uint8_t* th = &s[ipHdr];
        EXPECT_EQ(get32(th + 4), static_cast<std::uint32_t>(c.shape.seq + i * c.mss));
        EXPECT_EQ(get32(th + 8), c.shape.ack);
        std::uint8_t f = th[13];
        bool last = i + 1 == segs.size();
        EXPECT_EQ(f & (FIN | PSH), last ? c.shape.flags & (FIN | PSH) : 0);
        EXPECT_EQ(f & CWR, i == 0 ? c.shape.flags & CWR : 0);
        EXPECT_EQ(0, std::memcmp(th + 20, &pkt[ipHdr + 20], c.shape.options)) << "options copied";
      }
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(Splitter, CompletesChecksumsOfWholePacketsAndRefusesBadHeaders) {
  auto pkt = makePacket(PacketShape{.udp = true}, bytes(101));
  auto want = pkt;
  put16(&pkt[26], ~slowFold(slowPseudo(pkt, 17, pkt.size() - 20)) & 0xffff);  // not inverted: the partial sum
  put16(&pkt[26], slowFold(slowPseudo(pkt, 17, pkt.size() - 20)));
  auto out = split(gso(VirtioHdr::GsoNone, 0, 20, 6), pkt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], want);
  VirtioHdr plain;
  EXPECT_EQ(split(plain, want), std::vector<std::vector<std::uint8_t>>{want}) << "no flags: as it is";

  auto tcp = makePacket(PacketShape{}, bytes(3000));
  auto tcp6 = makePacket(PacketShape{.v4 = false}, bytes(3000));
  struct Bad {
    const char* name;
    VirtioHdr h;
    std::vector<std::uint8_t> pkt;
  } bad[] = {
      {"checksum past the end", gso(VirtioHdr::GsoNone, 0, 20, 5000), tcp},
      {"legacy UDP fragmentation", gso(VirtioHdr::GsoUDP, 1000, 20, 6), tcp},
      {"unknown type", gso(9, 1000, 20, 16), tcp},
      {"segment size 0", gso(VirtioHdr::GsoTCPv4, 0, 20, 16), tcp},
      {"TCPv4 on IPv6", gso(VirtioHdr::GsoTCPv4, 1000, 40, 16), tcp6},
      {"TCPv6 on IPv4", gso(VirtioHdr::GsoTCPv6, 1000, 20, 16), tcp},
      {"UDP on a TCP packet", gso(VirtioHdr::GsoUDPL4, 1000, 20, 6), tcp},
      {"transport header inside the IP header", gso(VirtioHdr::GsoTCPv6, 1000, 20, 16), tcp6},
      {"transport header past the end", gso(VirtioHdr::GsoTCPv4, 1000, 20, 16), {tcp.begin(), tcp.begin() + 30}},
      {"short", gso(VirtioHdr::GsoTCPv4, 1000, 20, 16), {0x45, 0}},
  };
  for (auto& b : bad) {
    Splitter sp;
    EXPECT_FALSE(sp.Reset(b.h, b.pkt)) << b.name;
    EXPECT_FALSE(sp.Pending()) << b.name;
  }

  // Segments larger than the buffers are dropped, not cut short.
  EXPECT_TRUE(split(gso(VirtioHdr::GsoTCPv4, 1400, 20, 16), tcp, 4, 1000).empty());
}

// The packets that the kernel would make of a stream: consecutive segments.
std::vector<std::vector<std::uint8_t>> stream(PacketShape s, std::size_t n, std::size_t mss, std::size_t lastLen = 0) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < n; i++) {
    std::size_t len = (i + 1 == n && lastLen) ? lastLen : mss;
    out.push_back(makePacket(s, bytes(len, static_cast<std::uint8_t>(i))));
    s.seq += static_cast<std::uint32_t>(len);
    s.id++;
  }
  return out;
}

// Coalesces the packets (with headroom) and rebuilds each packet to write as
// the kernel would receive it, completing the checksum the header leaves
// partial. Returns the indexes of each output and the packets.
struct Written {
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<VirtioHdr> hdrs;
};
Written coalesce(const std::vector<std::vector<std::uint8_t>>& pkts) {
  constexpr std::size_t off = 16;
  std::vector<std::vector<std::uint8_t>> store;
  for (auto& p : pkts) {
    std::vector<std::uint8_t> b(off, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    store.push_back(std::move(b));
  }
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<Coalesced> runs;
  Coalesce(bufs, off, runs);
  Written w;
  for (auto& c : runs) {
    std::vector<std::size_t> g{c.first};
    g.insert(g.end(), c.more.begin(), c.more.end());
    std::vector<std::uint8_t> pkt;
    if (c.more.empty()) {
      pkt = pkts[c.first];
      EXPECT_EQ(c.hdr.gsoType, VirtioHdr::GsoNone);
    } else {
      pkt.assign(c.headers, c.headers + c.headerLen);
      for (std::size_t i : g) pkt.insert(pkt.end(), pkts[i].begin() + static_cast<long>(c.headerLen), pkts[i].end());
      EXPECT_EQ(c.hdr.flags, VirtioHdr::NeedsCsum);
      EXPECT_EQ(c.hdr.hdrLen, c.headerLen);
      EXPECT_EQ(c.hdr.gsoSize, pkts[c.first].size() - c.headerLen);
      std::vector<std::uint8_t> withHdr(pkt);
      EXPECT_TRUE(CompleteChecksum(withHdr, c.hdr.csumStart, c.hdr.csumOffset));
      pkt = withHdr;
    }
    w.groups.push_back(g);
    w.packets.push_back(pkt);
    w.hdrs.push_back(c.hdr);
  }
  for (std::size_t i = 0; i < pkts.size(); i++) EXPECT_EQ(0, std::memcmp(store[i].data() + off, pkts[i].data(), pkts[i].size())) << "input kept";
  return w;
}

using Groups = std::vector<std::vector<std::size_t>>;

TEST(Coalesce, JoinsWhatContinuesAFlowAndNothingElse) {
  auto cat = [](std::initializer_list<std::vector<std::vector<std::uint8_t>>> parts) {
    std::vector<std::vector<std::uint8_t>> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  PacketShape a{}, b{.srcPort = 40001};
  PacketShape b2 = b;
  b2.seq += 3 * 1000;
  PacketShape a6{.v4 = false, .options = 12};
  PacketShape later = a;
  later.seq += 2 * 1000 + 500;  // leaves a gap
  auto withFlags = [](PacketShape s, std::uint8_t f) { s.flags = f; return s; };
  PacketShape aAfter2 = a;
  aAfter2.seq += 2000;
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> pkts;
    Groups want;
  } cases[] = {
      {"one flow in order", stream(a, 5, 1000), {{0, 1, 2, 3, 4}}},
      {"a shorter segment ends the run", stream(a, 4, 1000, 10), {{0, 1, 2, 3}}},
      {"IPv6 with timestamps", stream(a6, 3, 1200), {{0, 1, 2}}},
      {"two flows interleaved",
       [&] {
         auto x = stream(a, 3, 1000), y = stream(b, 3, 1000);
         return std::vector{x[0], y[0], x[1], y[1], x[2], y[2]};
       }(),
       {{0, 2, 4}, {1, 3, 5}}},
      {"a gap ends the run and starts another", cat({stream(a, 2, 1000), stream(later, 2, 1000)}), {{0, 1}, {2, 3}}},
      {"out of order: the earlier segment comes after",
       [&] {
         auto x = stream(a, 3, 1000);
         return std::vector{x[0], x[2], x[1]};
       }(),
       {{0}, {1}, {2}}},
      {"PSH closes the run it ends", cat({stream(a, 1, 1000), stream(withFlags(PacketShape{.seq = 2000}, ACK | PSH), 1, 1000),
                                          stream(PacketShape{.seq = 3000}, 1, 1000)}),
       {{0, 1}, {2}}},
      {"FIN stays alone and ends the run", cat({stream(a, 2, 1000), stream(withFlags(aAfter2, ACK | FIN), 1, 1000),
                                                stream(PacketShape{.seq = 4000}, 1, 1000)}),
       {{0, 1}, {2}, {3}}},
      {"SYN, pure ACKs and UDP pass alone",
       {makePacket(withFlags(a, SYN), {}), makePacket(a, {}), makePacket(a, {}), makePacket(PacketShape{.udp = true}, bytes(10)),
        makePacket(PacketShape{.udp = true}, bytes(10))},
       {{0}, {1}, {2}, {3}, {4}}},
      {"different options do not join",
       {makePacket(PacketShape{.options = 12}, bytes(1000)), makePacket(PacketShape{.options = 12, .seq = 2000, .optionByte = 2}, bytes(1000))},
       {{0}, {1}}},
      {"different acknowledgments do not join",
       {makePacket(a, bytes(1000)), makePacket(PacketShape{.seq = 2000, .ack = 78}, bytes(1000))},
       {{0}, {1}}},
      {"different TOS does not join",
       {makePacket(a, bytes(1000)), makePacket(PacketShape{.seq = 2000, .tos = 4}, bytes(1000))},
       {{0}, {1}}},
      {"a run stops short of 64 KiB", stream(a, 50, 1400), {std::vector<std::size_t>(46), std::vector<std::size_t>(4)}},
  };
  std::iota(cases[12].want[0].begin(), cases[12].want[0].end(), 0);
  std::iota(cases[12].want[1].begin(), cases[12].want[1].end(), 46);
  (void)b2;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = coalesce(c.pkts);
    EXPECT_EQ(w.groups, c.want);
    for (std::size_t g = 0; g < w.groups.size(); g++) {
      const auto& first = c.pkts[w.groups[g][0]];
      bool udp = ((first[0] >> 4) == 4 ? first[9] : first[6]) == 17;
      auto payload = checkPacket(w.packets[g], udp);
      std::vector<std::uint8_t> want;
      for (std::size_t i : w.groups[g]) {
        auto p = checkPacket(c.pkts[i], udp);
        want.insert(want.end(), p.begin(), p.end());
      }
      EXPECT_EQ(payload, want) << "group " << g;
      if (w.groups[g].size() > 1) {
        std::size_t ipHdr = (first[0] >> 4) == 4 ? 20 : 40;
        // Flags: the first's, with the last's PSH.
        const auto& last = c.pkts[w.groups[g].back()];
        EXPECT_EQ(w.packets[g][ipHdr + 13], first[ipHdr + 13] | (last[ipHdr + 13] & PSH));
        EXPECT_EQ(get32(&w.packets[g][ipHdr + 4]), get32(&first[ipHdr + 4]));
      }
    }
  }
}

TEST(Coalesce, UndoesWhatTheSplitterCut) {
  for (bool v4 : {true, false}) {
    PacketShape s{.v4 = v4, .flags = ACK | PSH, .options = 12};
    auto payload = bytes(40000, 9);
    auto pkt = makePacket(s, payload);
    std::uint16_t ipHdr = v4 ? 20 : 40;
    auto segs = split(gso(v4 ? VirtioHdr::GsoTCPv4 : VirtioHdr::GsoTCPv6, 1300, ipHdr, 16), pkt);
    auto w = coalesce(segs);
    ASSERT_EQ(w.packets.size(), 1u);
    auto got = w.packets[0];
    if (v4) {
      put16(&got[4], get16(&pkt[4]));  // the id of the first segment is the original's
      EXPECT_EQ(get16(&got[4]), s.id);
    }
    EXPECT_EQ(got, pkt) << "v4 " << v4;
    EXPECT_EQ(w.hdrs[0].gsoSize, 1300);
    EXPECT_EQ(w.hdrs[0].gsoType, v4 ? VirtioHdr::GsoTCPv4 : VirtioHdr::GsoTCPv6);
  }
}

TEST(VirtioHdr, EncodesAndParsesInMachineOrder) {
  VirtioHdr h = gso(VirtioHdr::GsoTCPv6, 1380, 40, 16);
  h.hdrLen = 72;
  std::uint8_t b[VirtioHdr::Size];
  h.Encode(b);
  auto back = VirtioHdr::Parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->gsoType, h.gsoType);
  EXPECT_EQ(back->hdrLen, 72);
  EXPECT_EQ(back->gsoSize, 1380);
  EXPECT_EQ(back->csumStart, 40);
  EXPECT_EQ(back->csumOffset, 16);
  EXPECT_FALSE(VirtioHdr::Parse(std::span(b, 9)));
}

}  // namespace
}  // namespace qm::tun
