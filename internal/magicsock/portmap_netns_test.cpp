// A node behind a gateway that runs miniupnpd maps its port by NAT-PMP, by
// PCP and by UPnP IGD in turn (the others switched off), offers the mapped
// address as an endpoint, is reached there by a peer outside, and the
// mapping goes when the node goes down. Needs root, ip, nft and miniupnpd;
// skips otherwise.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "internal/files/tempdir.h"
#include "internal/magicsock/mesh_test.h"
#include "testing/netns/netns.h"

namespace qm::magicsock {
namespace {

using namespace testutil;
namespace fs = std::filesystem;

constexpr const char* kMiniUPnPd = "/usr/sbin/miniupnpd";
// The outside network. miniupnpd refuses private and documentation ranges
// as its outside address (and so does the mapper), so it is an ordinary
// one; it exists only inside the test's namespaces.
const netaddr::Addr kOutside = netaddr::Addr::V4(11, 11, 11, 1);

// The gateway's chains that miniupnpd fills, and the NAT for everything else.
constexpr const char* kGatewayRules = R"(
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// miniupnpd answers NAT-PMP and PCP alike when either is on. A router that
// speaks only PCP answers a NAT-PMP request with a version-2 datagram: this
// rewrites the version of every NAT-PMP answer the gateway sends.
constexpr const char* kPCPOnlyRules = R"(
table ip pcponly {
  chain out {
    type filter hook output priority 0; policy accept;
    udp sport 5351 @th,64,8 0 @th,64,8 set 2 udp checksum set 0
  }
}
)";

class PortMapNatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "miniupnpd"}}); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netnstest::Lab>("qmt-pm");
    for (const char* n : {"node", "gw", "peer"}) ASSERT_TRUE(lab_->Add(n)) << n;
    ASSERT_TRUE(lab_->Link("node", "eth0", "gw", "lan0", "10.0.1.2/24", "10.0.1.1/24"));
    ASSERT_TRUE(lab_->Link("gw", "wan0", "peer", "eth0", "11.11.11.1/24", "11.11.11.2/24"));
    ASSERT_TRUE(lab_->IP("node", {"route", "add", "default", "via", "10.0.1.1"}));
    ASSERT_TRUE(lab_->Exec("gw", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    auto r = lab_->Exec("gw", {"nft", "-f", "-"}, kGatewayRules);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Starts miniupnpd on the gateway with one kind of service on.
  void startGateway(bool pmp, bool upnp) {
    std::string conf = dir_ / "miniupnpd.conf";
    std::ofstream(conf) << fmt::format(
        "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=0\nipv6_disable=yes\n"
        "enable_natpmp={}\nenable_upnp={}\nsecure_mode=yes\nsystem_uptime=yes\n"
        "uuid=8f3a2c10-5d1e-4b7a-9c2e-2b1f6a0d4e77\n"
        "allow 1024-65535 10.0.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        pmp ? "yes" : "no", upnp ? "yes" : "no");
    auto pid = lab_->Start("gw", {kMiniUPnPd, "-d", "-f", conf, "-P", dir_ / "miniupnpd.pid"});
    ASSERT_TRUE(pid) << pid.error().message();
    gateway_ = *pid;
    // Listening once its pid file is there.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "miniupnpd.pid"); }, 5s));
  }
  void stopGateway() {
    if (gateway_ <= 0) return;
    ::kill(gateway_, SIGTERM);
    eventually([&] { return !lab_->Running(gateway_); }, 5s);
    gateway_ = 0;
    fs::remove(dir_ / "miniupnpd.pid");
  }

  // The gateway's port forwardings, as miniupnpd installed them.
  std::string forwardings() {
    auto r = lab_->Exec("gw", {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"});
    return r ? *r : r.error().message();
  }

  void mapsAndIsReached(const std::string& protocol) {
    MeshNode node("node", "10.99.0.1"), peer("peer", "10.99.0.2");
    node.gateway = [] { return netaddr::Addr::Parse("10.0.1.1"); };
    ASSERT_TRUE(lab_->Run("node", [&] { node.Start(); }));
    ASSERT_TRUE(lab_->Run("peer", [&] { peer.Start(); }));
    ASSERT_TRUE(node.conn && peer.conn);

    // The mapping shows, and its outside end is offered as an endpoint.
    ASSERT_TRUE(eventually([&] { return node.conn->PortMapping().Protocol == protocol; }, 10s))
        << fmt::format("{}", fmt::join(node.log.Lines(), "\n"));
    netaddr::AddrPort ext = node.conn->PortMapping().External;
    EXPECT_EQ(ext.addr(), kOutside);
    EXPECT_TRUE(node.log.Contains(fmt::format("port mapping: {}, {}", protocol, ext)));
    EXPECT_TRUE(eventually(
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
    ASSERT_TRUE(eventually([&] { return peer.Path(node) == "direct"; }, 10s))
        << fmt::format("{}", fmt::join(peer.log.Lines(), "\n"));
    for (const auto& s : peer.conn->PeerStatus()) {
      if (s.key == node.key) EXPECT_EQ(s.endpoint, ext);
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
    startGateway(true, false);
    mapsAndIsReached("NAT-PMP");
    stopGateway();
  }
  {
    SCOPED_TRACE("PCP");
    auto r = lab_->Exec("gw", {"nft", "-f", "-"}, kPCPOnlyRules);
    ASSERT_TRUE(r) << r.error().message();
    startGateway(true, false);
    mapsAndIsReached("PCP");
    stopGateway();
    ASSERT_TRUE(lab_->Exec("gw", {"nft", "delete", "table", "ip", "pcponly"}));
  }
  {
    SCOPED_TRACE("UPnP");
    startGateway(false, true);
    mapsAndIsReached("UPnP");
    stopGateway();
  }
}

}  // namespace
}  // namespace qm::magicsock
