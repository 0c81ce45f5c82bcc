// A node behind a gateway that runs miniupnpd maps its port by NAT-PMP, by
// PCP and by UPnP IGD in turn (the others switched off), offers the mapped
// address as an endpoint, is reached there by a peer outside, and the
// mapping goes when the node goes down. Needs root, ip, nft and miniupnpd;
// skips otherwise.
#include <signal.h>

#include "internal/files/tempdir.h"
#include "internal/magicsock/mesh_test.h"
#include "testing/netns/netns.h"
#include "testing/upnpgw/upnpgw.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

// The outside network. miniupnpd refuses private and documentation ranges
// as its outside address (and so does the mapper), so it is an ordinary
// one; it exists only inside the test's namespaces.
const netaddr::Addr kOutside = netaddr::Addr::V4(11, 11, 11, 1);

class PortMapNatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "miniupnpd"}}); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netnstest::Lab>("qmt-pm");
    for (const char* n : {"node", "gw", "peer"}) ASSERT_TRUE(lab_->Add(n)) << n;
    ASSERT_TRUE(lab_->Link("node", "eth0", "gw", "lan0", "10.0.1.2/24", "10.0.1.1/24"));
    ASSERT_TRUE(lab_->Link("gw", "wan0", "peer", "eth0", "11.11.11.1/24", "11.11.11.2/24"));
    ASSERT_TRUE(lab_->IP("node", {"route", "add", "default", "via", "10.0.1.1"}));
    auto r = upnpgwtest::Prepare(*lab_, "gw");
    ASSERT_TRUE(r) << r.error().message();
  }

  void startGateway(upnpgwtest::Services on) {
    auto pid = upnpgwtest::Start(*lab_, "gw", dir_.path(), on, "10.0.1.0/24");
    ASSERT_TRUE(pid) << pid.error().message();
    gateway_ = *pid;
  }
  void stopGateway() {
    if (gateway_ <= 0) return;
    ::kill(gateway_, SIGTERM);
    testwait::Eventually([&] { return !lab_->Running(gateway_); }, 5s);
    gateway_ = 0;
  }
  std::string forwardings() { return upnpgwtest::Forwardings(*lab_, "gw"); }

  void mapsAndIsReached(const std::string& protocol) {
    MeshNode node("node", "10.99.0.1"), peer("peer", "10.99.0.2");
    node.gateway = [] { return netaddr::Addr::Parse("10.0.1.1"); };
    ASSERT_TRUE(lab_->Run("node", [&] { node.Start(); }));
    ASSERT_TRUE(lab_->Run("peer", [&] { peer.Start(); }));
    ASSERT_TRUE(node.conn && peer.conn);

    // The mapping shows, and its outside end is offered as an endpoint.
    ASSERT_TRUE(testwait::Eventually([&] { return node.conn->PortMapping().Protocol == protocol; }, 10s))
        << fmt::format("{}", fmt::join(node.log.Lines(), "\n"));
    netaddr::AddrPort ext = node.conn->PortMapping().External;
    EXPECT_EQ(ext.addr(), kOutside);
    EXPECT_TRUE(node.log.Contains(fmt::format("port mapping: {}, {}", protocol, ext)));
    EXPECT_TRUE(testwait::Eventually(
        [&] {
          auto eps = node.conn->Endpoints();
          return std::find(eps.begin(), eps.end(), ext) != eps.end();
        },
        5s));
    EXPECT_NE(forwardings().find(fmt::format("dport {}", ext.port())), std::string::npos) << forwardings();

    // The peer knows the node only by its mapped address; the node knows no
    // address of the peer, so the path can only be the one the peer opens.
    node.Meet(peer, {});
    peer.Meet(node, {ext}, 1);
    ASSERT_TRUE(testwait::Eventually([&] { return peer.Path(node) == "direct"; }, 10s))
        << fmt::format("{}", fmt::join(peer.log.Lines(), "\n"));
    for (const auto& s : peer.conn->PeerStatus()) {
      if (s.key == node.key) {
        EXPECT_EQ(s.endpoint, ext);
      }
    }
    EXPECT_TRUE(carry(peer, node, 1));
    EXPECT_TRUE(carry(node, peer, 2));

    // Down: the mapping is withdrawn before Close returns.
    node.Stop();
    EXPECT_EQ(forwardings().find("dnat"), std::string::npos) << forwardings();
    peer.Stop();
  }

  std::unique_ptr<netnstest::Lab> lab_;
  files::TempDir dir_;
  pid_t gateway_ = 0;
};

TEST_F(PortMapNatLab, EachProtocolMapsThePortForAPeerAndReleasesIt) {
  {
    SCOPED_TRACE("NAT-PMP");
    startGateway({.pmp = true});
    mapsAndIsReached("NAT-PMP");
    stopGateway();
  }
  {
    SCOPED_TRACE("PCP");
    ASSERT_TRUE(upnpgwtest::SpeakOnlyPCP(*lab_, "gw"));
    startGateway({.pmp = true});
    mapsAndIsReached("PCP");
    stopGateway();
    ASSERT_TRUE(upnpgwtest::SpeakNATPMP(*lab_, "gw"));
  }
  {
    SCOPED_TRACE("UPnP");
    startGateway({.upnp = true});
    mapsAndIsReached("UPnP");
    stopGateway();
  }
}

}  // namespace
}  // namespace qm::magicsock
