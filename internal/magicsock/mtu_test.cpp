// Two nodes on a link whose MTU is below the size of a full tunnel packet:
// the kernel refuses segmented batches there, and bulk traffic must still
// flow, fragmented.
#include <fmt/ranges.h>

#include "internal/magicsock/mesh_test.h"
#include "testing/netns/netns.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

TEST(PathMTU, BulkTrafficCrossesALinkBelowTheTunnelPacketSize) {
  if (auto why = netnstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-mtu");
  for (const char* n : {"a", "b"}) ASSERT_TRUE(lab.Add(n)) << n;
  ASSERT_TRUE(lab.Link("a", "eth0", "b", "eth0", "198.51.100.1/24", "198.51.100.2/24"));
  for (const char* n : {"a", "b"}) ASSERT_TRUE(lab.IP(n, {"link", "set", "eth0", "mtu", "1300"}));

  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  ASSERT_TRUE(lab.Run("a", [&] { a.Start(); }));
  ASSERT_TRUE(lab.Run("b", [&] { b.Start(); }));
  ASSERT_TRUE(a.conn && b.conn);
  a.Meet(b, {AP(fmt::format("198.51.100.2:{}", b.conn->LocalPort()))});
  b.Meet(a, {AP(fmt::format("198.51.100.1:{}", a.conn->LocalPort()))});
  ASSERT_TRUE(testwait::Eventually([&] { return a.Path(b) == "direct" && b.Path(a) == "direct"; }, 5s))
      << a.Path(b) << " / " << b.Path(a);
  // Single small packets pass either way.
  EXPECT_TRUE(carry(a, b, 1));

  // Bursts of full-sized packets: the device hands them to the transport
  // in batches, which it sends as segmented datagrams where it can.
  constexpr int kBursts = 20, kBurst = 50;
  std::size_t got = 0;
  for (int i = 0; i < kBursts; i++) {
    for (int j = 0; j < kBurst; j++) a.tun->Inject(ipPacket(a.tunnelIP, b.tunnelIP, 2, 1420 - 28));
    for (int j = 0; j < kBurst; j++) {
      auto p = b.tun->Take(j == 0 ? 2000ms : 200ms);
      if (!p) break;
      got += p->size() == 1420 ? 1 : 0;
    }
  }
  EXPECT_GE(got, std::size_t{kBursts * kBurst * 9 / 10}) << "of " << kBursts * kBurst;
  // The refusal is logged once, not for every batch.
  auto lines = a.log.Lines();
  auto refused = std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find("too big for the path") != l.npos; });
  EXPECT_EQ(refused, 1) << fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace
}  // namespace qm::magicsock
