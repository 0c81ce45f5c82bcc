// Two nodes, each behind a masquerading NAT in its own network namespace,
// with a STUN responder and the test relay on the outside: they find a
// direct path by hole punching, and find it again after a network change.
#include "internal/magicsock/mesh_test.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/server.h"
#include "testing/stunserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

// Drops every IPv4 frame the outside bridge would pass between the NATs
// (the relay and STUN server on the bridge itself stay reachable).
constexpr const char* kBlockRules = R"(
table bridge blk {
  chain hold {
    type filter hook forward priority 0;
    ether type ip drop
  }
}
)";

class NatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    lab_ = std::make_unique<netnstest::Lab>("qmt-ms");
    for (const char* n : {"out", "nata", "natb", "a", "b"}) ASSERT_TRUE(lab_->Add(n)) << n;
    ASSERT_TRUE(lab_->IP("out", {"link", "add", "br0", "type", "bridge"}));
    ASSERT_TRUE(lab_->IP("out", {"addr", "add", "203.0.113.1/24", "dev", "br0"}));
    ASSERT_TRUE(lab_->IP("out", {"link", "set", "br0", "up"}));
    nat("nata", "wa", "203.0.113.10/24");
    nat("natb", "wb", "203.0.113.20/24");
    node("a", "nata", "198.51.100.2/25", "198.51.100.1/25");
    node("b", "natb", "198.51.100.130/25", "198.51.100.129/25");
  }

  void nat(const std::string& ns, const std::string& outIf, const std::string& wan) {
    ASSERT_TRUE(lab_->Link(ns, "wan", "out", outIf));
    ASSERT_TRUE(lab_->IP("out", {"link", "set", outIf, "master", "br0"}));
    ASSERT_TRUE(lab_->IP(ns, {"addr", "add", wan, "dev", "wan"}));
    ASSERT_TRUE(lab_->Exec(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    auto r = lab_->Exec(ns, {"nft", "-f", "-"}, netnstest::NATRules());
    ASSERT_TRUE(r) << r.error().message();
  }

  void node(const std::string& ns, const std::string& natNs, const std::string& addr, const std::string& natLan) {
    ASSERT_TRUE(lab_->Link(natNs, "lan", ns, "eth0"));
    ASSERT_TRUE(lab_->IP(natNs, {"addr", "add", natLan, "dev", "lan"}));
    ASSERT_TRUE(lab_->IP(ns, {"addr", "add", addr, "dev", "eth0"}));
    std::string gw = natLan.substr(0, natLan.find('/'));
    ASSERT_TRUE(lab_->IP(ns, {"route", "add", "default", "via", gw}));
  }

  static std::vector<netaddr::AddrPort> publicEndpoints(MeshNode& n) {
    std::vector<netaddr::AddrPort> eps;
    testwait::Eventually(
        [&] {
          eps = n.conn->Endpoints();
          return std::any_of(eps.begin(), eps.end(), [](const auto& e) { return e.addr().As4()[0] == 203; });
        },
        5s);
    return eps;
  }

  static long changes(MeshNode& n) {
    auto l = n.log.Lines();
    return std::count(l.begin(), l.end(), "network changed; re-discovering paths");
  }

  // Members are destroyed in reverse: the nodes and servers before the namespaces.
  // The STUN server and the relay on the outside network.
  bool startServers() {
    auto ran = lab_->Run("out", [&] {
      auto s = stuntest::Server::Start(AP("203.0.113.1:3478"));
      if (s) stun_ = std::move(*s);
      relaytest::Options o;
      o.listen = "203.0.113.1:0";
      auto r = relaytest::Server::Start(o);
      if (r) relay_ = std::move(*r);
    });
    return ran.has_value() && stun_ && relay_;
  }

  std::unique_ptr<netnstest::Lab> lab_;
  std::unique_ptr<stuntest::Server> stun_;
  std::unique_ptr<relaytest::Server> relay_;
};

TEST_F(NatLab, EasyNATsPunchThroughAndRecoverAfterANetworkChange) {
  ASSERT_TRUE(startServers());
  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  ASSERT_TRUE(lab_->Run("a", [&] { a.Start(); }));
  ASSERT_TRUE(lab_->Run("b", [&] { b.Start(); }));
  ASSERT_TRUE(a.conn && b.conn);
  for (auto* n : {&a, &b}) {
    n->conn->SetSTUNServers({"203.0.113.1:3478"});
  }
  auto aEps = publicEndpoints(a), bEps = publicEndpoints(b);
  // The line is written just after the endpoints change, outside the lock.
  EXPECT_TRUE(testwait::Eventually([&] { return a.log.Contains("STUN 203.0.113.1:3478: public address 203.0.113.10:"); }));
  a.Meet(b, bEps);
  b.Meet(a, aEps);
  a.conn->SetRelay(relay_->URL(), a.key.Hex());
  b.conn->SetRelay(relay_->URL(), b.key.Hex());

  auto direct = [&] { return a.Path(b) == "direct" && b.Path(a) == "direct"; };
  ASSERT_TRUE(testwait::Eventually(direct, 15s)) << a.Path(b) << " / " << b.Path(a);
  // The path runs between the NATs' outside addresses.
  for (const auto& s : a.conn->PeerStatus()) EXPECT_EQ(s.endpoint.addr(), netaddr::Addr::V4(203, 0, 113, 20));
  EXPECT_TRUE(carry(a, b, 1));
  EXPECT_TRUE(carry(b, a, 2));

  // Node a loses its address, then gets it back.
  ASSERT_TRUE(lab_->IP("a", {"addr", "del", "198.51.100.2/25", "dev", "eth0"}));
  ASSERT_TRUE(testwait::Eventually([&] { return changes(a) >= 1; }, 8s));
  ASSERT_TRUE(lab_->IP("a", {"addr", "add", "198.51.100.2/25", "dev", "eth0"}));
  ASSERT_TRUE(lab_->IP("a", {"route", "add", "default", "via", "198.51.100.1"}));
  ASSERT_TRUE(testwait::Eventually([&] { return changes(a) >= 2; }, 8s));
  ASSERT_TRUE(testwait::Eventually(direct, 20s)) << a.Path(b) << " / " << b.Path(a);
  EXPECT_TRUE(carry(a, b, 3));
  EXPECT_TRUE(carry(b, a, 4));
}

TEST_F(NatLab, DirectAgainWithinSecondsAfterTheOutsideAddressChangesOrABlockIsLifted) {
  ASSERT_TRUE(startServers());
  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  ASSERT_TRUE(lab_->Run("a", [&] { a.Start(); }));
  ASSERT_TRUE(lab_->Run("b", [&] { b.Start(); }));
  ASSERT_TRUE(a.conn && b.conn);
  for (auto* n : {&a, &b}) n->conn->SetSTUNServers({"203.0.113.1:3478"});
  auto aEps = publicEndpoints(a), bEps = publicEndpoints(b);
  // Keepalives every 2 s stand for traffic between the two.
  a.Meet(b, bEps, 2);
  b.Meet(a, aEps, 2);
  a.conn->SetRelay(relay_->URL(), a.key.Hex());
  b.conn->SetRelay(relay_->URL(), b.key.Hex());
  auto direct = [&] { return a.Path(b) == "direct" && b.Path(a) == "direct"; };
  ASSERT_TRUE(testwait::Eventually(direct, 15s)) << a.Path(b) << " / " << b.Path(a);
  auto bSeesA = [&] {
    for (const auto& s : b.conn->PeerStatus()) {
      if (s.key == a.key) return s.endpoint.addr();
    }
    return netaddr::Addr();
  };
  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };

  // The NAT of node a gets another outside address (its old mappings go).
  ASSERT_TRUE(lab_->IP("nata", {"addr", "del", "203.0.113.10/24", "dev", "wan"}));
  ASSERT_TRUE(lab_->IP("nata", {"addr", "add", "203.0.113.11/24", "dev", "wan"}));
  auto changed = std::chrono::steady_clock::now();
  bool back = testwait::Eventually([&] { return direct() && bSeesA() == netaddr::Addr::V4(203, 0, 113, 11); }, 60s);
  auto moved = std::chrono::steady_clock::now() - changed;
  std::printf("direct again %.1f s after the outside address changed\n", secs(moved));
  ASSERT_TRUE(back) << a.Path(b) << " / " << b.Path(a);
  EXPECT_LE(moved, 20s);

  // Everything between the two NATs is dropped for 20 s, then let through.
  ASSERT_TRUE(lab_->Exec("out", {"nft", "-f", "-"}, kBlockRules));
  ASSERT_TRUE(testwait::Eventually([&] { return !direct(); }, 15s));
  std::this_thread::sleep_for(20s);
  ASSERT_TRUE(lab_->Exec("out", {"nft", "delete", "table", "bridge", "blk"}));
  auto lifted = std::chrono::steady_clock::now();
  back = testwait::Eventually(direct, 70s);
  auto took = std::chrono::steady_clock::now() - lifted;
  std::printf("direct again %.1f s after the block was lifted\n", secs(took));
  ASSERT_TRUE(back) << a.Path(b) << " / " << b.Path(a);
  EXPECT_LE(took, 20s);
  EXPECT_TRUE(carry(a, b, 5));
  EXPECT_TRUE(carry(b, a, 6));
}

}  // namespace
}  // namespace qm::magicsock

namespace qm::magicsock {
namespace {

using namespace testutil;

TEST(Interfaces, LocalNetworksAndGlobalIPv6InANamespace) {
  if (auto why = netnstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-ms");
  ASSERT_TRUE(lab.Add("if"));
  // veth pairs stand in for interfaces; their other ends stay without addresses.
  for (const char* d : {"d0", "d1", "d2"}) ASSERT_TRUE(lab.Link("if", d, "if", std::string(d) + "p"));
  ASSERT_TRUE(lab.IP("if", {"addr", "add", "192.168.1.23/24", "dev", "d0"}));
  ASSERT_TRUE(lab.IP("if", {"addr", "add", "10.0.0.5/8", "dev", "d1"}));
  ASSERT_TRUE(lab.IP("if", {"addr", "add", "169.254.3.4/16", "dev", "d1"}));
  ASSERT_TRUE(lab.IP("if", {"addr", "add", "100.101.102.103/32", "dev", "d2"}));
  for (const char* a : {"2001:db8::1/64", "2001:db8::2/64", "2001:db8::3/64", "2001:db8::4/64", "fd00::1/64"}) {
    ASSERT_TRUE(lab.IP("if", {"addr", "add", a, "dev", "d0", "nodad"}));
  }
  // A down interface counts for nothing.
  ASSERT_TRUE(lab.IP("if", {"link", "add", "d3", "type", "veth", "peer", "name", "d3p"}));
  ASSERT_TRUE(lab.IP("if", {"addr", "add", "172.16.0.9/12", "dev", "d3"}));

  std::vector<netaddr::Prefix> nets;
  std::vector<netaddr::AddrPort> eps;
  ASSERT_TRUE(lab.Run("if", [&] {
    nets = LocalNetworks();
    Options o;
    o.DiscoKey = *disco::GenerateKey();
    auto c = Conn::New(o);
    if (c) eps = (*c)->Endpoints();
  }));
  EXPECT_EQ(nets, (std::vector<netaddr::Prefix>{PFX("10.0.0.5/8"), PFX("192.168.1.23/24")}));
  // Three global IPv6 addresses at most; the unique local one is not global.
  long v6 = std::count_if(eps.begin(), eps.end(), [](const auto& e) { return e.addr().Is6(); });
  EXPECT_EQ(v6, 3);
  EXPECT_EQ(eps.size(), 5u);
}

}  // namespace
}  // namespace qm::magicsock
