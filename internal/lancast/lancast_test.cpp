#include "internal/lancast/lancast.h"
#include "internal/lancast/testpacket.h"

#include <cstring>

#include <gtest/gtest.h>

namespace qm::lancast {
namespace {

using namespace std::chrono_literals;

netaddr::Addr ip(const char* s) { return *netaddr::Addr::Parse(s); }
netaddr::Prefix pfx(const char* s) { return *netaddr::Prefix::Parse(s); }

// An IPv4 UDP packet with n bytes of payload.
std::vector<std::uint8_t> udpPacket(const char* src, const char* dst, std::uint16_t sport, std::uint16_t dport,
                                    std::size_t n, std::uint16_t frag = 0) {
  std::vector<std::uint8_t> payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = std::uint8_t(i * 7 + 1);
  return lancast::udpPacket(src, dst, sport, dport, payload, frag);
}

TEST(LancastTest, WhatIsCarried) {
  const std::vector<netaddr::Prefix> own = {pfx("192.168.1.20/24"), pfx("100.64.0.5/32")};
  struct Case {
    std::string name;
    std::vector<std::uint8_t> packet;
    bool carried;
  };
  const Case cases[] = {
      {"limited broadcast", udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, 10), true},
      {"directed broadcast", udpPacket("192.168.1.20", "192.168.1.255", 40000, 27015, 10), true},
      {"another network's broadcast", udpPacket("192.168.1.20", "192.168.2.255", 40000, 27015, 10), false},
      {"mDNS", udpPacket("192.168.1.20", "224.0.0.251", 5353, 5353, 10), false},
      {"SSDP", udpPacket("192.168.1.20", "239.255.255.250", 40000, 1900, 10), false},
      {"NetBIOS source", udpPacket("192.168.1.20", "255.255.255.255", 137, 5000, 10), false},
      {"multicast group", udpPacket("192.168.1.20", "239.1.2.3", 40000, 5000, 10), true},
      {"another machine's", udpPacket("192.168.1.33", "255.255.255.255", 40000, 27015, 10), false},
      {"1200 bytes", udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, 1200), true},
      {"1201 bytes", udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, 1201), false},
      {"fragment", udpPacket("192.168.1.20", "255.255.255.255", 40000, 27015, 10, 0x2000), false},
      {"port 0", udpPacket("192.168.1.20", "255.255.255.255", 40000, 0, 10), false},
      {"unicast", udpPacket("192.168.1.20", "192.168.1.7", 40000, 27015, 10), false},
  };
  for (const auto& c : cases) {
    auto b = classify(c.packet, own);
    EXPECT_EQ(b.has_value(), c.carried) << c.name;
    if (b) {
      EXPECT_EQ(b->srcPort, 40000);
      EXPECT_EQ(b->payload.size(), c.packet.size() - 28);
    }
  }
}

// The copy's checksum verifies over the pseudo-header: the one's-complement
// sum of everything comes to 0xFFFF.
TEST(LancastTest, CopiesCarryAValidChecksum) {
  for (std::size_t n : {0u, 1u, 10u, 11u, 1200u}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = std::uint8_t(0xF0 + i);
    auto src = ip("100.64.0.5"), dst = ip("100.64.0.9");
    auto d = datagram(40000, 27015, payload, src, dst);
    ASSERT_EQ(d.size(), 8 + n);
    EXPECT_EQ((d[4] << 8) | d[5], int(8 + n));
    std::uint32_t sum = 0;
    auto add = [&](const std::uint8_t* b, std::size_t len) {
      for (std::size_t i = 0; i < len; i += 2) sum += (std::uint32_t(b[i]) << 8) | (i + 1 < len ? b[i + 1] : 0);
    };
    auto s4 = src.As4(), d4 = dst.As4();
    add(s4.data(), 4);
    add(d4.data(), 4);
    sum += 17 + d.size();
    add(d.data(), d.size());
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu) << n;
    EXPECT_NE((d[6] << 8) | d[7], 0) << n;
  }
}

TEST(LancastTest, DuplicatesAndRateLimit) {
  gate g;
  auto t0 = gate::Time{} + 1h;
  const std::vector<std::uint8_t> a = {1, 2, 3};
  EXPECT_TRUE(g.allow(1000, 27015, a, t0));
  EXPECT_FALSE(g.allow(1000, 27015, a, t0 + 149ms));  // the same, within 150 ms
  EXPECT_TRUE(g.allow(1000, 27016, a, t0 + 1ms));     // another port pair
  EXPECT_TRUE(g.allow(1000, 27015, a, t0 + 300ms));

  // A burst of 100 different broadcasts in one instant: 60 pass, then 30 a
  // second.
  gate b;
  auto t1 = gate::Time{} + 2h;
  int passed = 0;
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> p = {std::uint8_t(i), std::uint8_t(i >> 8)};
    passed += b.allow(1000, 27015, p, t1);
  }
  EXPECT_EQ(passed, 60);
  passed = 0;
  for (int i = 0; i < 100; ++i) {
    std::vector<std::uint8_t> p = {std::uint8_t(i), 0xAA};
    passed += b.allow(1000, 27015, p, t1 + 1s);
  }
  EXPECT_EQ(passed, 30);
}

// A tiny interpreter of the classic BPF instructions the filter uses.
std::uint32_t runFilter(const std::vector<std::uint8_t>& frame) {
  const auto& prog = filterProgram();
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < prog.size(); ++pc) {
    const bpfInsn& in = prog[pc];
    switch (in.code) {
      case BPF_LD | BPF_H | BPF_ABS:
        if (in.k + 2 > frame.size()) return 0;
        a = (frame[in.k] << 8) | frame[in.k + 1];
        break;
      case BPF_LD | BPF_B | BPF_ABS:
        if (in.k + 1 > frame.size()) return 0;
        a = frame[in.k];
        break;
      case BPF_JMP | BPF_JEQ | BPF_K: pc += a == in.k ? in.jt : in.jf; break;
      case BPF_JMP | BPF_JGE | BPF_K: pc += a >= in.k ? in.jt : in.jf; break;
      case BPF_RET | BPF_K: return in.k;
      default: ADD_FAILURE() << "unexpected instruction " << in.code; return 0;
    }
  }
  return 0;
}

std::vector<std::uint8_t> ethernet(std::vector<std::uint8_t> ipPacket, std::uint16_t type = 0x0800) {
  std::vector<std::uint8_t> f(14, 0);
  f[12] = std::uint8_t(type >> 8);
  f[13] = std::uint8_t(type);
  f.insert(f.end(), ipPacket.begin(), ipPacket.end());
  return f;
}

TEST(LancastTest, CaptureFilterProgram) {
  EXPECT_EQ(runFilter(ethernet(udpPacket("192.168.1.20", "255.255.255.255", 1, 2, 4))), 2048u);
  EXPECT_EQ(runFilter(ethernet(udpPacket("192.168.1.20", "239.1.2.3", 1, 2, 4))), 2048u);
  EXPECT_EQ(runFilter(ethernet(udpPacket("192.168.1.20", "192.168.1.255", 1, 2, 4))), 2048u);
  EXPECT_EQ(runFilter(ethernet(udpPacket("192.168.1.20", "192.168.1.7", 1, 2, 4))), 0u);
  auto tcp = udpPacket("192.168.1.20", "255.255.255.255", 1, 2, 4);
  tcp[9] = 6;
  EXPECT_EQ(runFilter(ethernet(tcp)), 0u);
  EXPECT_EQ(runFilter(ethernet(udpPacket("192.168.1.20", "255.255.255.255", 1, 2, 4), 0x86DD)), 0u);
}

// Capture records as the packet filter device returns them: an 18-byte
// header padded to 20, the captured bytes, each record on 4 bytes.
std::vector<std::uint8_t> record(std::uint32_t caplen, std::uint32_t claim = 0) {
  std::vector<std::uint8_t> r(20, 0);
  std::uint32_t c = claim ? claim : caplen;
  std::uint16_t hdr = 20;
  std::memcpy(&r[8], &c, 4);
  std::memcpy(&r[12], &c, 4);
  std::memcpy(&r[16], &hdr, 2);
  for (std::uint32_t i = 0; i < caplen; ++i) r.push_back(std::uint8_t(i));
  while (r.size() % 4) r.push_back(0);
  return r;
}

TEST(LancastTest, RecordWalk) {
  std::vector<std::uint8_t> buf;
  for (std::uint32_t n : {60u, 14u, 342u}) {
    auto r = record(n);
    buf.insert(buf.end(), r.begin(), r.end());
  }
  std::vector<std::size_t> seen;
  frames(buf, [&](std::span<const std::uint8_t> p) {
    seen.push_back(p.size());
    EXPECT_EQ(p[0], 14);  // the bytes after the Ethernet header
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{46, 328}));

  // A record that claims more than is left ends the walk.
  std::vector<std::uint8_t> cut = record(60);
  auto bad = record(30, 500);
  cut.insert(cut.end(), bad.begin(), bad.end());
  auto after = record(60);
  cut.insert(cut.end(), after.begin(), after.end());
  seen.clear();
  frames(cut, [&](std::span<const std::uint8_t> p) { seen.push_back(p.size()); });
  EXPECT_EQ(seen, (std::vector<std::size_t>{46}));
}

}  // namespace
}  // namespace qm::lancast
