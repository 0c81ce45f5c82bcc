// The mapper against miniupnpd, a real UPnP gateway, in network namespaces:
// a node behind the gateway maps its port by UPnP and lets it go when it
// closes. Needs root, ip, nft and miniupnpd; skips otherwise.
#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "internal/files/tempdir.h"
#include "internal/logger/logger.h"
#include "internal/portmapper/portmapper.h"
#include "testing/netns/netns.h"
#include "testing/upnpgw/upnpgw.h"

namespace qm::portmapper {
namespace {

using namespace std::chrono_literals;

// miniupnpd refuses private and documentation ranges as its outside
// address (and so does the mapper); this one exists only in the lab.
const netaddr::AddrPort kMapped(netaddr::Addr::V4(11, 11, 11, 1), 41642);

// The router's name is written into its description as the owner typed
// it: a bare '&' and an entity that XML does not define come before the
// list of services.
TEST(UPnPNatLab, ARouterNameWithAStrayAmpersandAndAnEntity) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "miniupnpd"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-upnp");
  for (const char* n : {"node", "gw", "out"}) ASSERT_TRUE(lab.Add(n)) << n;
  ASSERT_TRUE(lab.Link("node", "eth0", "gw", "lan0", "10.0.1.2/24", "10.0.1.1/24"));
  ASSERT_TRUE(lab.Link("gw", "wan0", "out", "eth0", "11.11.11.1/24", "11.11.11.2/24"));
  ASSERT_TRUE(lab.IP("node", {"route", "add", "default", "via", "10.0.1.1"}));
  auto prepared = upnpgwtest::Prepare(lab, "gw");
  ASSERT_TRUE(prepared) << prepared.error().message();
  files::TempDir dir;
  auto gw = upnpgwtest::Start(lab, "gw", dir.path(), {.upnp = true, .friendlyName = "Smith & Sons Router&reg;"},
                              "10.0.1.0/24");
  ASSERT_TRUE(gw) << gw.error().message();

  logger::Recorder log;
  std::unique_ptr<Mapper> m;
  // The mapper's task starts inside the node's namespace and stays there.
  ASSERT_TRUE(lab.Run("node", [&] {
    m = Mapper::New({.Port = kMapped.port(),
                     .Gateway = []() -> errors::Expected<netaddr::Addr> { return netaddr::Addr::V4(10, 0, 1, 1); },
                     .Logf = log.logf()});
    m->Start();
  }));
  // NAT-PMP finds a closed port at once; the SSDP search collects for 2 s.
  EXPECT_TRUE(netnstest::Eventually([&] { return m->Mapping().Protocol == "UPnP"; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(m->Mapping().External, kMapped);
  EXPECT_TRUE(log.Contains(fmt::format("port mapping: UPnP, {}", kMapped))) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_NE(upnpgwtest::Forwardings(lab, "gw").find(fmt::format("dport {}", kMapped.port())), std::string::npos);

  // Closing withdraws the mapping before it returns.
  m->Close();
  EXPECT_EQ(upnpgwtest::Forwardings(lab, "gw").find("dnat"), std::string::npos) << upnpgwtest::Forwardings(lab, "gw");
}

}  // namespace
}  // namespace qm::portmapper
