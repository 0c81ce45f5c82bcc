#include "internal/wol/wol.h"

#include <gtest/gtest.h>

namespace qm::wol {
namespace {

netaddr::Prefix pfx(const char* s) { return *netaddr::Prefix::Parse(s); }

TEST(WOLTest, MagicPacketBytes) {
  auto p = MagicPacket({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  ASSERT_EQ(p.size(), 102u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF) << i;
  for (int r = 0; r < 16; ++r) {
    const std::uint8_t want[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p[6 + r * 6 + k], want[k]) << r << " " << k;
  }
}

TEST(WOLTest, BroadcastAddress) {
  struct Case {
    const char* addr;
    int bits;
    const char* want;
  };
  for (auto c : {Case{"192.168.1.23", 24, "192.168.1.255"}, Case{"10.1.2.3", 8, "10.255.255.255"},
                 Case{"172.16.5.4", 30, "172.16.5.7"}, Case{"192.168.0.9", 23, "192.168.1.255"}}) {
    EXPECT_EQ(broadcast(*netaddr::Addr::Parse(c.addr), c.bits).String(), c.want) << c.addr;
  }
}

TEST(WOLTest, LocalNetworksLeaveVirtualAndPublicOnesOut) {
  const std::vector<std::uint8_t> mac = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
  std::vector<SystemIface> sys;
  for (const char* name : {"utun3", "awdl0", "bridge100", "anpi0", "llw0", "docker0", "Docker1", "veth9", "lo"}) {
    sys.push_back({.name = name, .up = true, .mac = mac, .addrs = {pfx("192.168.7.2/24")}});
  }
  sys.push_back({.name = "en0", .up = true, .mac = mac,
                 .addrs = {pfx("192.168.1.23/24"), pfx("8.8.4.4/24"), pfx("10.0.0.5/31"), pfx("10.0.0.6/32"),
                           pfx("172.16.0.1/7"), pfx("172.20.1.1/16")}});
  sys.push_back({.name = "en1", .up = false, .mac = mac, .addrs = {pfx("10.1.0.2/16")}});
  sys.push_back({.name = "en2", .up = true, .loopback = true, .mac = mac, .addrs = {pfx("10.2.0.2/16")}});
  sys.push_back({.name = "en3", .up = true, .mac = {1, 2, 3}, .addrs = {pfx("10.3.0.2/16")}});
  auto got = selectIfaces(sys);
  std::vector<Iface> want = {{"en0", "aa:bb:cc:dd:ee:01", "192.168.1.23/24"},
                             {"en0", "aa:bb:cc:dd:ee:01", "172.20.1.1/16"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(isVirtual("UTUN0"));
  EXPECT_FALSE(isVirtual("eth0"));
}

TEST(WOLTest, WakeRefusals) {
  const std::vector<Iface> lan = {{"eth0", "aa:bb:cc:dd:ee:01", "192.168.1.23/24"}};
  struct Case {
    std::vector<std::string> macs, networks;
    std::string want;
  };
  const Case cases[] = {
      {{"nonsense", "aa:bb:cc", "aa:bb:cc:dd:ee:ff:00"}, {"192.168.1.0/24"}, "no network card to wake"},
      // The same network with another length is another network.
      {{"aa:bb:cc:dd:ee:ff"}, {"192.168.0.0/23"}, "this machine isn't on that network now"},
      {{"aa:bb:cc:dd:ee:ff"}, {"10.9.0.0/16"}, "this machine isn't on that network now"},
  };
  for (const auto& c : cases) {
    auto r = Wake(task::Context(), c.macs, c.networks, lan);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qm::wol
