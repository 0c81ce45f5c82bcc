#include "internal/client/engine/routeplan.h"

#include <gtest/gtest.h>

#include "internal/command/command.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using netaddr::Prefix;
using Prefixes = std::vector<Prefix>;
using Lines = std::vector<std::string>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
Prefix pfx(std::string_view s) { return *Prefix::Parse(s); }

Peer peer(std::string name, std::string ipv4, bool online, std::vector<std::string> routes = {}) {
  Peer p;
  p.id = "id-" + name;
  p.name = name;
  p.fqdn = name + ".corp.example";
  p.hostname = name + "-host";
  p.nodeKey = "key-" + name;
  p.ipv4 = std::move(ipv4);
  p.online = online;
  p.routes = std::move(routes);
  return p;
}

mapResponse mapOf(std::vector<Peer> peers, std::vector<std::string> ownRoutes = {}) {
  mapResponse m;
  m.self = peer("me", "100.64.0.1", true, std::move(ownRoutes));
  m.peers = std::move(peers);
  return m;
}

const Prefixes kLAN = {pfx("192.168.1.23/24")};
const Prefixes kHalves = {pfx("0.0.0.0/1"), pfx("128.0.0.0/1")};
const Prefix kDefault = pfx("0.0.0.0/0");
constexpr std::string_view kDirect = "; sending internet traffic directly";
constexpr std::string_view kBlocked = "; internet traffic is blocked until it's back (or pick another exit node, or none)";

TEST(PlanRoutes, SubnetRoutes) {
  mapResponse m = mapOf(
      {
          peer("offline", "100.64.0.2", false, {"10.9.0.0/16"}),
          peer("a", "100.64.0.3", true,
               {"10.1.0.0/16", "0.0.0.0/0", "192.168.1.0/24", "fd7a::/48", "100.100.0.0/16", "10.5.0.0/16", "junk",
                "10.7.0.9/16"}),
          peer("b", "100.64.0.4", true, {"10.1.0.0/16", "10.2.0.0/16"}),
      },
      {"10.5.0.0/16"});
  routePlan plan = planRoutes({}, m, kLAN);
  // The first online peer in map order wins 10.1.0.0/16; the offline peer's
  // route, the default route, the home LAN, IPv6, mesh addresses and a route
  // this node serves itself are never taken.
  EXPECT_EQ(plan.peerRoutes, (std::map<std::string, Prefixes>{{"key-a", {pfx("10.1.0.0/16"), pfx("10.7.0.0/16")}},
                                                              {"key-b", {pfx("10.2.0.0/16")}}}));
  EXPECT_EQ(plan.tunRoutes, (Prefixes{pfx("10.1.0.0/16"), pfx("10.7.0.0/16"), pfx("10.2.0.0/16")}));
  EXPECT_EQ(plan.exitNode, "");
  EXPECT_EQ(plan.problem, "");
  EXPECT_FALSE(plan.block);

  // rejectRoutes takes no subnet route but still uses an exit node.
  m.peers.push_back(peer("exit", "100.64.0.9", true, {"0.0.0.0/0", "10.3.0.0/16"}));
  plan = planRoutes({.exitNode = "exit", .rejectRoutes = true}, m, kLAN);
  EXPECT_EQ(plan.peerRoutes, (std::map<std::string, Prefixes>{{"key-exit", {kDefault}}}));
  EXPECT_EQ(plan.tunRoutes, kHalves);
  EXPECT_EQ(plan.exitNode, "key-exit");
}

TEST(PlanRoutes, RoutesCoveringTheDefaultRouteInHalvesAreExitRoutes) {
  // Two halves of the address space carry all internet traffic just as the
  // default route does: they are never taken as subnet routes, only through
  // the choice of an exit node.
  mapResponse m = mapOf({
      peer("halves", "100.64.0.3", true, {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1", "10.1.0.0/16"}),
      peer("half", "100.64.0.4", true, {"128.0.0.0/1"}),
  });
  routePlan plan = planRoutes({}, m, kLAN);
  EXPECT_EQ(plan.peerRoutes, (std::map<std::string, Prefixes>{{"key-halves", {pfx("10.1.0.0/16")}}}));
  EXPECT_EQ(plan.tunRoutes, Prefixes{pfx("10.1.0.0/16")});
  EXPECT_EQ(plan.exitNode, "");

  // Chosen as the exit node, both halves approve the peer like 0.0.0.0/0.
  plan = planRoutes({.exitNode = "halves"}, m, kLAN);
  EXPECT_EQ(plan.exitNode, "key-halves");
  EXPECT_EQ(plan.peerRoutes["key-halves"], (Prefixes{pfx("10.1.0.0/16"), kDefault}));
  EXPECT_EQ(plan.tunRoutes, (Prefixes{pfx("10.1.0.0/16"), pfx("0.0.0.0/1"), pfx("128.0.0.0/1")}));
  // One half alone does not make an exit node.
  plan = planRoutes({.exitNode = "half"}, m, kLAN);
  EXPECT_EQ(plan.exitNode, "");
  EXPECT_EQ(plan.problem, "half isn't an approved exit node" + std::string(kDirect));
  // A machine that serves both halves itself is an exit node itself.
  m.self.routes = {"0.0.0.0/1", "128.0.0.0/1"};
  plan = planRoutes({.exitNode = "halves"}, m, kLAN);
  EXPECT_EQ(plan.problem, "this machine is an exit node itself, so it can't use one" + std::string(kDirect));
}

TEST(PlanRoutes, ExitNodeChoice) {
  std::vector<Peer> peers = {
      peer("laptop", "100.64.0.7", true, {"0.0.0.0/0"}),
      peer("desk", "100.64.0.8", true),
      peer("away", "100.64.0.9", false, {"0.0.0.0/0"}),
  };
  const struct {
    std::string_view name;
    Prefs prefs;
    std::vector<std::string> ownRoutes;
    std::string exit;  // node key in use
    std::string problem;
    bool block;
  } cases[] = {
      {"name with a trailing dot", {.exitNode = "Laptop."}, {}, "key-laptop", "", false},
      {"mesh address", {.exitNode = "100.64.0.7"}, {}, "key-laptop", "", false},
      {"fully qualified name", {.exitNode = "LAPTOP.corp.example"}, {}, "key-laptop", "", false},
      {"host name", {.exitNode = "laptop-host"}, {}, "key-laptop", "", false},
      {"peer id", {.exitNode = "id-laptop"}, {}, "", "exit node \"id-laptop\" isn't in this corvale" + std::string(kDirect), false},
      {"not approved", {.exitNode = "desk"}, {}, "", "desk isn't an approved exit node" + std::string(kDirect), false},
      {"not approved, strict", {.exitNode = "desk", .exitNodeStrict = true}, {}, "",
       "desk isn't an approved exit node" + std::string(kBlocked), true},
      {"offline", {.exitNode = "away"}, {}, "", "exit node away is offline" + std::string(kDirect), false},
      {"offline, strict", {.exitNode = "away", .exitNodeStrict = true}, {}, "",
       "exit node away is offline" + std::string(kBlocked), true},
      {"own exit node", {.exitNode = "laptop"}, {"0.0.0.0/0"}, "",
       "this machine is an exit node itself, so it can't use one" + std::string(kDirect), false},
      {"own exit node, strict", {.exitNode = "laptop", .exitNodeStrict = true}, {"0.0.0.0/0"}, "",
       "this machine is an exit node itself, so it can't use one" + std::string(kDirect), false},
  };
  for (const auto& c : cases) {
    routePlan plan = planRoutes(c.prefs, mapOf(peers, c.ownRoutes), {});
    EXPECT_EQ(plan.exitNode, c.exit) << c.name;
    EXPECT_EQ(plan.problem, c.problem) << c.name;
    EXPECT_EQ(plan.block, c.block) << c.name;
    bool internet = !c.exit.empty() || c.block;
    EXPECT_EQ(plan.tunRoutes, internet ? kHalves : Prefixes{}) << c.name;
    // Only an exit node in use carries 0.0.0.0/0.
    if (c.exit.empty()) {
      EXPECT_TRUE(plan.peerRoutes.empty()) << c.name;
    }
  }
}

TEST(PlanRoutes, BypassAddrs) {
  infraSet infra = {ip("203.0.113.10"), ip("198.51.100.20"), ip("192.168.1.50"), ip("100.64.0.9"),
                             ip("2001:db8::1"), ip("::ffff:198.51.100.30"), ip("198.51.100.20")};
  EXPECT_EQ(bypassAddrs(infra, kHalves, kLAN),
            (std::vector<Addr>{ip("198.51.100.20"), ip("198.51.100.30"), ip("203.0.113.10")}));
  EXPECT_EQ(bypassAddrs(infra, {pfx("203.0.113.0/24")}, kLAN), std::vector<Addr>{ip("203.0.113.10")});
  EXPECT_TRUE(bypassAddrs(infra, {}, kLAN).empty());
}

constexpr std::string_view kNetstat = "default 192.168.1.1 UGScg en0\n";

class RouteKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { run_.On({"netstat", "-rn", "-f", "inet"}, {.out = std::string(kNetstat)}); }

  routePlan plan(const Prefs& prefs, const mapResponse& m) {
    return keeper_.planRoutes("utun4", prefs, infra_, m, ip("100.64.0.1"));
  }
  std::vector<std::string> logs() {
    auto l = rec_.Lines();
    std::vector<std::string> out(l.begin() + static_cast<std::ptrdiff_t>(seen_), l.end());
    seen_ = l.size();
    return out;
  }

  command::FakeRunner run_;
  osnet::Darwin net_{run_};
  logger::Recorder rec_;
  std::size_t seen_ = 0;
  std::vector<bool> ipv6_;
  std::vector<Prefixes> served_;
  bool serveFails_ = false;
  // The relay and a peer's public endpoint, and a peer's endpoint on the LAN.
  infraSet infra_ = {ip("203.0.113.10"), ip("198.51.100.20"), ip("192.168.1.50")};
  routeKeeper keeper_{{
      .net = &net_,
      .logf = rec_.logf(),
      .localNetworks = [] { return kLAN; },
      .setIPv6 = [this](bool on) { ipv6_.push_back(on); },
      .serve = [this](const Prefixes& p, Addr) -> errors::Expected<void> {
        if (serveFails_) return errors::Fail("router: no stack");
        served_.push_back(p);
        return {};
      },
  }};
};

TEST_F(RouteKeeperTest, ExitNodeInUseAndSwitched) {
  std::vector<Peer> peers = {peer("laptop", "100.64.0.7", true, {"0.0.0.0/0"}),
                             peer("desk", "100.64.0.8", true, {"0.0.0.0/0"})};
  mapResponse m = mapOf(peers);
  plan({.exitNode = "laptop"}, m);
  // The relay's and the peer's public addresses get bypass routes; the LAN address does not.
  EXPECT_EQ(run_.Lines(), (Lines{
                              "netstat -rn -f inet",
                              "route -q -n add -inet -host 198.51.100.20 192.168.1.1",
                              "route -q -n add -inet -host 203.0.113.10 192.168.1.1",
                              "route -q -n add -inet6 -net ::/1 -interface utun4",
                              "route -q -n add -inet6 -net 8000::/1 -interface utun4",
                          }));
  EXPECT_EQ(logs(), Lines{"routes: sending internet traffic through exit node laptop"});
  EXPECT_EQ(ipv6_, std::vector<bool>{false});
  EXPECT_TRUE(keeper_.ipv6Blocked());

  // Switching logs the new name once and leaves the IPv6 block and bypass routes alone.
  run_.Reset();
  plan({.exitNode = "desk"}, m);
  plan({.exitNode = "desk"}, m);
  EXPECT_EQ(logs(), Lines{"routes: sending internet traffic through exit node desk"});
  EXPECT_TRUE(run_.Lines().empty());
  EXPECT_EQ(ipv6_, std::vector<bool>{false});

  // No exit node: the bypass routes go, IPv6 comes back.
  plan({}, m);
  EXPECT_EQ(logs(), Lines{"routes: no longer using an exit node"});
  EXPECT_EQ(run_.Lines(), (Lines{
                              "route -q -n delete -inet -host 198.51.100.20",
                              "route -q -n delete -inet -host 203.0.113.10",
                              "route -q -n delete -inet6 -net ::/1 -interface utun4",
                              "route -q -n delete -inet6 -net 8000::/1 -interface utun4",
                          }));
  EXPECT_EQ(ipv6_, (std::vector<bool>{false, true}));
  EXPECT_TRUE(keeper_.bypass().empty());
}

TEST_F(RouteKeeperTest, StrictModeWithTheExitNodeOffline) {
  mapResponse m = mapOf({peer("laptop", "100.64.0.7", false, {"0.0.0.0/0"})});
  routePlan p = plan({.exitNode = "laptop", .exitNodeStrict = true}, m);
  EXPECT_EQ(p.tunRoutes, kHalves);
  EXPECT_TRUE(p.peerRoutes.empty());
  EXPECT_TRUE(keeper_.ipv6Blocked());
  std::string problem = "exit node laptop is offline" + std::string(kBlocked);
  EXPECT_EQ(keeper_.routingProblem(), problem);
  EXPECT_EQ(logs(), Lines{"routes: " + problem});
  plan({.exitNode = "laptop", .exitNodeStrict = true}, m);
  EXPECT_TRUE(logs().empty()) << "an unchanged problem is logged once";
  plan({}, m);
  EXPECT_EQ(keeper_.routingProblem(), "");
}

TEST_F(RouteKeeperTest, NoDefaultRouteMeansNoRoutesFromOthers) {
  mapResponse m = mapOf({peer("laptop", "100.64.0.7", true, {"0.0.0.0/0", "198.51.0.0/16"})});
  plan({}, m);  // 198.51.0.0/16 captures the peer's endpoint: one bypass route
  ASSERT_EQ(keeper_.bypass(), std::vector<Addr>{ip("198.51.100.20")});
  run_.Reset();

  run_.On({"netstat", "-rn", "-f", "inet"}, {.out = "default link#22 UCSg utun4\n"});
  routePlan p = plan({.exitNode = "laptop"}, m);
  EXPECT_EQ(p, routePlan{});
  EXPECT_EQ(keeper_.routingProblem(), "");
  EXPECT_FALSE(keeper_.ipv6Blocked());
  EXPECT_TRUE(keeper_.bypass().empty());
  EXPECT_EQ(logs(), Lines{"routes: can't keep the tunnel's own traffic direct (no default route to keep the "
                          "tunnel's own traffic on); not using other machines' routes"});
  EXPECT_EQ(run_.Lines(), (Lines{
                              "netstat -rn -f inet",
                              "route -q -n delete -inet -host 198.51.100.20",
                          }));
}

TEST_F(RouteKeeperTest, BypassFailingHalfWayLeavesNothingBehind) {
  run_.OnPrefix({"route", "-q", "-n", "add", "-inet", "-host", "203.0.113.10"}, {.exitCode = 1});
  run_.OnPrefix({"route", "-q", "-n", "change", "-inet", "-host", "203.0.113.10"}, {.exitCode = 1});
  routePlan p = plan({.exitNode = "laptop"}, mapOf({peer("laptop", "100.64.0.7", true, {"0.0.0.0/0"})}));
  EXPECT_EQ(p, routePlan{});
  EXPECT_TRUE(keeper_.bypass().empty());
  EXPECT_FALSE(keeper_.ipv6Blocked());
  EXPECT_EQ(run_.Lines(), (Lines{
                              "netstat -rn -f inet",
                              "route -q -n add -inet -host 198.51.100.20 192.168.1.1",
                              "route -q -n add -inet -host 203.0.113.10 192.168.1.1",
                              "route -q -n change -inet -host 203.0.113.10 192.168.1.1",
                              // the route added before the failure goes again
                              "route -q -n delete -inet -host 198.51.100.20",
                          }));
}

TEST_F(RouteKeeperTest, ServedRoutes) {
  mapResponse m = mapOf({}, {"10.5.0.0/16", "bad", "192.168.7.0/24"});
  serveFails_ = true;
  plan({}, m);
  EXPECT_EQ(logs(), Lines{"routes: router: no stack"});
  serveFails_ = false;
  plan({}, m);
  plan({}, m);
  EXPECT_EQ(served_, (std::vector<Prefixes>{{pfx("10.5.0.0/16"), pfx("192.168.7.0/24")}}));
  EXPECT_EQ(logs(), Lines{"routes: forwarding traffic for 10.5.0.0/16, bad, 192.168.7.0/24"});
  plan({}, mapOf({}));
  EXPECT_EQ(served_.back(), Prefixes{});
  EXPECT_TRUE(logs().empty());
}

TEST_F(RouteKeeperTest, CloseRemovesBypassRoutesAndTheIPv6Block) {
  plan({.exitNode = "laptop"}, mapOf({peer("laptop", "100.64.0.7", true, {"0.0.0.0/0"})}));
  run_.Reset();
  keeper_.close("utun4");
  EXPECT_EQ(run_.Lines(), (Lines{
                              "route -q -n delete -inet -host 198.51.100.20",
                              "route -q -n delete -inet -host 203.0.113.10",
                              "route -q -n delete -inet6 -net ::/1 -interface utun4",
                              "route -q -n delete -inet6 -net 8000::/1 -interface utun4",
                          }));
}

}  // namespace
}  // namespace qm::client
