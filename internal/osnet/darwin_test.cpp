#include <gtest/gtest.h>

#include "internal/osnet/osnet.h"

namespace qm::osnet {
namespace {

using command::FakeRunner;
using netaddr::Addr;
using netaddr::Prefix;
using Lines = std::vector<std::string>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
Prefix pfx(std::string_view s) { return *Prefix::Parse(s); }

FakeRunner::Answer fail(std::string out) { return {.out = std::move(out), .exitCode = 1}; }

constexpr std::string_view kNetstat =
    "Internet:\nDestination Gateway Flags Netif Expire\n"
    "default link#22 UCSg utun4\n"
    "default 192.168.1.1 UGScg en0\n";

class DarwinTest : public ::testing::Test {
 protected:
  FakeRunner run_;
  Darwin net_{run_};
};

TEST_F(DarwinTest, AddressCommands) {
  run_.OnPrefix({"ifconfig", "utun4", "inet", "100.100.1.2", "-alias"}, fail("ifconfig: no such address"));
  ASSERT_TRUE(net_.setTUNAddress("utun4", pfx("100.64.0.5/32"), 1280));
  ASSERT_TRUE(net_.addTUNAddr("utun4", ip("100.100.1.2")));
  net_.delTUNAddr("utun4", ip("100.100.1.2"));  // the failure is ignored
  EXPECT_EQ(run_.Lines(), (Lines{
                              "ifconfig utun4 inet 100.64.0.5 100.64.0.5 netmask 255.255.255.255 mtu 1280 up",
                              "ifconfig utun4 inet 100.100.1.2 100.100.1.2 netmask 255.255.255.255 alias",
                              "ifconfig utun4 inet 100.100.1.2 -alias",
                          }));
}

TEST_F(DarwinTest, FailedCommandNamesCommandErrorAndOutput) {
  run_.SetDefault(fail("  ifconfig: interface utun9 does not exist\n"));
  auto r = net_.setTUNAddress("utun9", pfx("100.64.0.5/32"), 1280);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ifconfig utun9 inet 100.64.0.5 100.64.0.5 netmask 255.255.255.255 mtu 1280 up: exit status 1: "
            "ifconfig: interface utun9 does not exist");
}

TEST_F(DarwinTest, RouteArguments) {
  const struct {
    RouteOp op;
    std::string_view prefix;
    std::string_view want;
  } cases[] = {
      {RouteOp::Add, "10.0.0.5/32", "route -q -n add -inet -host 10.0.0.5 -interface utun4"},
      {RouteOp::Add, "10.0.0.0/24", "route -q -n add -inet -net 10.0.0.0/24 -interface utun4"},
      {RouteOp::Change, "0.0.0.0/1", "route -q -n change -inet -net 0.0.0.0/1 -interface utun4"},
      {RouteOp::Delete, "fd7a::1/128", "route -q -n delete -inet6 -host fd7a::1 -interface utun4"},
      {RouteOp::Add, "fd7a::/48", "route -q -n add -inet6 -net fd7a::/48 -interface utun4"},
  };
  for (const auto& c : cases) {
    run_.Reset();
    ASSERT_TRUE(net_.route(c.op, pfx(c.prefix), "utun4"));
    EXPECT_EQ(run_.Lines(), Lines{std::string(c.want)}) << c.prefix;
  }
}

TEST_F(DarwinTest, SyncAddsOrChangesThenDeletes) {
  // A and B installed, B and C wanted: C's add fails and is changed instead,
  // then A goes; B is not touched.
  run_.On({"route", "-q", "-n", "add", "-inet", "-net", "10.3.0.0/16", "-interface", "utun4"}, fail("File exists"));
  ASSERT_TRUE(net_.syncTUNRoutes("utun4", {pfx("10.2.0.0/16"), pfx("10.3.0.0/16")},
                                 {pfx("10.1.0.0/16"), pfx("10.2.0.0/16")}));
  EXPECT_EQ(run_.Lines(), (Lines{
                              "route -q -n add -inet -net 10.3.0.0/16 -interface utun4",
                              "route -q -n change -inet -net 10.3.0.0/16 -interface utun4",
                              "route -q -n delete -inet -net 10.1.0.0/16 -interface utun4",
                          }));
}

TEST_F(DarwinTest, SyncStopsAtARouteThatCannotBeAddedOrChanged) {
  run_.OnPrefix({"route", "-q", "-n", "add", "-inet", "-net", "10.3.0.0/16"}, fail("add failed"));
  run_.OnPrefix({"route", "-q", "-n", "change", "-inet", "-net", "10.3.0.0/16"}, fail("not in table"));
  run_.OnPrefix({"route", "-q", "-n", "delete"}, fail("delete failed"));
  auto r = net_.syncTUNRoutes("utun4", {pfx("10.3.0.0/16"), pfx("10.4.0.0/16")}, {pfx("10.1.0.0/16")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "route -q -n change -inet -net 10.3.0.0/16 -interface utun4: exit status 1: not in table");
  EXPECT_EQ(run_.Lines().size(), 2u);  // neither 10.4.0.0/16 nor the delete ran

  // Deletes never fail the sync.
  run_.Reset();
  EXPECT_TRUE(net_.syncTUNRoutes("utun4", {}, {pfx("10.1.0.0/16")}));
  EXPECT_EQ(run_.Lines(), Lines{"route -q -n delete -inet -net 10.1.0.0/16 -interface utun4"});
}

TEST_F(DarwinTest, EmptyListsRunNothing) {
  EXPECT_TRUE(net_.syncTUNRoutes("utun4", {}, {}));
  EXPECT_TRUE(net_.setBypassRoutes("utun4", {}, {}));
  EXPECT_TRUE(net_.syncTUNRoutes("utun4", {pfx("10.1.0.0/16")}, {pfx("10.1.0.0/16")}));
  EXPECT_TRUE(run_.Lines().empty());
}

TEST_F(DarwinTest, BypassRoutesGoThroughTheDefaultGateway) {
  const struct {
    std::string_view name;
    std::string netstat;
    std::string_view via;  // what ends each add
  } cases[] = {
      {"gateway", std::string(kNetstat), "192.168.1.1"},
      {"link entry", "default link#6 UCSg en0\n", "-interface en0"},
  };
  for (const auto& c : cases) {
    FakeRunner run;
    Darwin net(run);
    run.On({"netstat", "-rn", "-f", "inet"}, {.out = c.netstat});
    run.OnPrefix({"route", "-q", "-n", "add", "-inet", "-host", "198.51.100.9"}, fail("File exists"));
    // 192.0.2.1 was installed and is no longer wanted; 198.51.100.7 stays
    // wanted and is added again.
    ASSERT_TRUE(net.setBypassRoutes("utun4", {ip("198.51.100.7"), ip("198.51.100.9")},
                                    {ip("192.0.2.1"), ip("198.51.100.7")}))
        << c.name;
    std::string via(c.via);
    EXPECT_EQ(run.Lines(), (Lines{
                               "route -q -n delete -inet -host 192.0.2.1",
                               "netstat -rn -f inet",
                               "route -q -n add -inet -host 198.51.100.7 " + via,
                               "route -q -n add -inet -host 198.51.100.9 " + via,
                               "route -q -n change -inet -host 198.51.100.9 " + via,
                           }))
        << c.name;
  }
}

TEST_F(DarwinTest, BypassRoutesFailures) {
  // Nothing wanted: only deletes, no gateway lookup, failures ignored.
  run_.OnPrefix({"route"}, fail("not in table"));
  EXPECT_TRUE(net_.setBypassRoutes("utun4", {}, {ip("192.0.2.1")}));
  EXPECT_EQ(run_.Lines(), Lines{"route -q -n delete -inet -host 192.0.2.1"});

  // Only tunnel default routes: the error, and nothing added.
  run_.Reset();
  run_.On({"netstat", "-rn", "-f", "inet"}, {.out = "default link#22 UCSg utun4\ndefault link#9 UCSg utun2\n"});
  auto r = net_.setBypassRoutes("utun4", {ip("198.51.100.7")}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no default route to keep the tunnel's own traffic on");
  EXPECT_EQ(run_.Lines(), Lines{"netstat -rn -f inet"});

  // netstat itself failing gives its own error.
  run_.Reset();
  run_.On({"netstat", "-rn", "-f", "inet"}, fail("netstat: sysctl: Operation not permitted"));
  r = net_.setBypassRoutes("utun4", {ip("198.51.100.7")}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");

  // An address that can be neither added nor changed ends the work.
  run_.Reset();
  run_.On({"netstat", "-rn", "-f", "inet"}, {.out = std::string(kNetstat)});
  r = net_.setBypassRoutes("utun4", {ip("198.51.100.7"), ip("198.51.100.9")}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "route -q -n change -inet -host 198.51.100.7 192.168.1.1: exit status 1: not in table");
  EXPECT_EQ(run_.Lines().size(), 3u);

  // A failure after some adds takes back the routes this call added, not
  // the ones installed before.
  run_.Reset();
  run_.OnPrefix({"route"}, {});
  run_.OnPrefix({"route", "-q", "-n", "add", "-inet", "-host", "198.51.100.9"}, fail("add refused"));
  run_.OnPrefix({"route", "-q", "-n", "change", "-inet", "-host", "198.51.100.9"}, fail("not in table"));
  r = net_.setBypassRoutes("utun4", {ip("198.51.100.5"), ip("198.51.100.7"), ip("198.51.100.9")},
                           {ip("198.51.100.5")});
  ASSERT_FALSE(r);
  EXPECT_EQ(run_.Lines(), (Lines{
                              "netstat -rn -f inet",
                              "route -q -n add -inet -host 198.51.100.5 192.168.1.1",
                              "route -q -n add -inet -host 198.51.100.7 192.168.1.1",
                              "route -q -n add -inet -host 198.51.100.9 192.168.1.1",
                              "route -q -n change -inet -host 198.51.100.9 192.168.1.1",
                              "route -q -n delete -inet -host 198.51.100.7",
                          }));
}

TEST_F(DarwinTest, BlockIPv6TriesBothHalves) {
  run_.OnPrefix({"route", "-q", "-n", "add", "-inet6", "-net", "::/1"}, fail("add refused"));
  run_.OnPrefix({"route", "-q", "-n", "change", "-inet6", "-net", "::/1"}, fail("change refused"));
  auto r = net_.blockIPv6("utun4", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "route -q -n change -inet6 -net ::/1 -interface utun4: exit status 1: change refused");
  EXPECT_EQ(run_.Lines(), (Lines{
                              "route -q -n add -inet6 -net ::/1 -interface utun4",
                              "route -q -n change -inet6 -net ::/1 -interface utun4",
                              "route -q -n add -inet6 -net 8000::/1 -interface utun4",
                          }));

  run_.Reset();
  EXPECT_TRUE(net_.blockIPv6("utun4", false));
  EXPECT_EQ(run_.Lines(), (Lines{
                              "route -q -n delete -inet6 -net ::/1 -interface utun4",
                              "route -q -n delete -inet6 -net 8000::/1 -interface utun4",
                          }));
}

TEST_F(DarwinTest, PortMapGateway) {
  auto gw = net_.portMapGateway("utun4");
  const struct {
    std::string_view name;
    FakeRunner::Answer netstat;
    std::string want;  // address text or error
  } cases[] = {
      {"gateway", {.out = std::string(kNetstat)}, "192.168.1.1"},
      {"link entry", {.out = "default link#6 UCSg en0\n"}, "the default route has no gateway"},
      {"none", {.out = "default link#22 UCSg utun4\n"}, "no default route to keep the tunnel's own traffic on"},
  };
  for (const auto& c : cases) {
    run_.On({"netstat", "-rn", "-f", "inet"}, c.netstat);
    auto r = gw();
    EXPECT_EQ(r ? r->String() : r.error().message(), c.want) << c.name;
  }
}

TEST_F(DarwinTest, ListListeningRunsLsof) {
  run_.On({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, {.out = "p1\nclaunchd\nn*:22\n"});
  EXPECT_EQ(net_.listListening(), (std::vector<rawListen>{{ip("0.0.0.0"), 22, 1, "launchd"}}));
  // lsof ends with status 1 when nothing listens.
  run_.On({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, fail("p1\nclaunchd\nn*:22\n"));
  EXPECT_TRUE(net_.listListening().empty());
}

}  // namespace
}  // namespace qm::osnet
