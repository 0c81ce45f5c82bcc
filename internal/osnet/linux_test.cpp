#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"
#include "internal/osnet/osnet.h"
#include "testing/netns/netns.h"

namespace qm::osnet {
namespace {

namespace fs = std::filesystem;
using command::ExecRunner;
using command::FakeRunner;
using netaddr::Addr;
using netaddr::Prefix;
using Lines = std::vector<std::string>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
Prefix pfx(std::string_view s) { return *Prefix::Parse(s); }

// A fake /proc and /run/netns: the thread's namespace file, process 1's
// (absent, the same file, or another one) and named namespaces.
class FakeTree {
 public:
  enum Init { kHidden, kSame, kOther };
  FakeTree(Init init, bool named) : root_(dir_.path()) {
    fs::create_directories(root_ + "/proc/thread-self/ns");
    fs::create_directories(root_ + "/netns");
    std::string self = root_ + "/proc/thread-self/ns/net";
    std::ofstream(self) << "self";
    std::ofstream(root_ + "/netns/other") << "other";
    if (named) fs::create_hard_link(self, root_ + "/netns/qmt-test");
    if (init != kHidden) {
      fs::create_directories(root_ + "/proc/1/ns");
      if (init == kSame) fs::create_hard_link(self, root_ + "/proc/1/ns/net");
      else std::ofstream(root_ + "/proc/1/ns/net") << "init";
    }
  }
  LinuxOptions options(bool allow = false) const { return {allow, root_ + "/proc", root_ + "/netns"}; }
  bool inside() const { return insideNetNamespace(root_ + "/proc", root_ + "/netns"); }

 private:
  files::TempDir dir_;
  std::string root_;
};

// Sorted lists are searched as they stand, others through sets: both give
// the same changes, in the order of the lists.
TEST(RouteChanges, AddsWhatIsWantedAndDropsTheRest) {
  using P = std::vector<Prefix>;
  struct Case {
    P installed, wanted, add, del;
  };
  const P a = {pfx("100.64.0.1/32"), pfx("100.64.0.2/32"), pfx("100.64.0.3/32")};
  const Case cases[] = {
      {a, a, {}, {}},
      {{}, a, a, {}},
      {a, {}, {}, a},
      {a, {pfx("100.64.0.2/32"), pfx("100.64.0.4/32")}, {pfx("100.64.0.4/32")}, {pfx("100.64.0.1/32"), pfx("100.64.0.3/32")}},
      {{pfx("100.64.0.3/32"), pfx("100.64.0.1/32")}, {pfx("100.64.0.9/32"), pfx("100.64.0.1/32")}, {pfx("100.64.0.9/32")}, {pfx("100.64.0.3/32")}},
      {{pfx("10.0.0.0/8")}, {pfx("10.0.0.0/8"), pfx("10.0.0.0/16")}, {pfx("10.0.0.0/16")}, {}},
  };
  for (const Case& c : cases) {
    RouteChanges got = routeChanges(c.installed, c.wanted);
    EXPECT_EQ(got.add, c.add);
    EXPECT_EQ(got.del, c.del);
  }
}

TEST(NetNamespace, Detection) {
  const struct {
    std::string_view name;
    FakeTree::Init init;
    bool named;
    bool want;
  } cases[] = {
      {"same as process 1", FakeTree::kSame, false, false},
      // Process 1's namespace decides even when ours also has a name.
      {"same as process 1, named", FakeTree::kSame, true, false},
      {"other than process 1", FakeTree::kOther, false, true},
      {"process 1 hidden, named", FakeTree::kHidden, true, true},
      {"process 1 hidden, unnamed", FakeTree::kHidden, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(FakeTree(c.init, c.named).inside(), c.want) << c.name;
  EXPECT_FALSE(insideNetNamespace("/nonexistent", "/nonexistent")) << "unreadable /proc counts as the host";
}

TEST(LinuxLayer, RefusesChangesOnTheHost) {
  FakeTree host(FakeTree::kSame, false);
  FakeRunner run;
  run.On({"ip", "-4", "route", "show", "default"}, {.out = "default via 192.0.2.1 dev eth0\n"});
  Linux net(run, host.options());

  const struct {
    std::string_view name;
    std::function<errors::Expected<void>()> op;
  } changes[] = {
      {"address", [&] { return net.setTUNAddress("qm0", pfx("100.64.0.5/32"), 1280); }},
      {"alias", [&] { return net.addTUNAddr("qm0", ip("100.100.1.2")); }},
      {"routes", [&] { return net.syncTUNRoutes("qm0", {pfx("10.1.0.0/16")}, {}); }},
      {"bypass", [&] { return net.setBypassRoutes("qm0", {ip("198.51.100.7")}, {}); }},
      {"IPv6 block", [&] { return net.blockIPv6("qm0", true); }},
  };
  for (const auto& c : changes) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrHostRefused)) << c.name << ": " << r.error().message();
  }
  net.delTUNAddr("qm0", ip("100.100.1.2"));
  (void)net.setBypassRoutes("qm0", {}, {ip("198.51.100.7")});
  // Only reading ran: the bypass attempt's gateway lookup.
  EXPECT_EQ(run.Lines(), Lines{"ip -4 route show default"});

  // The override lets the same calls through.
  run.Reset();
  Linux allowed(run, host.options(true));
  EXPECT_TRUE(allowed.addTUNAddr("qm0", ip("100.100.1.2")));
  EXPECT_EQ(run.Lines(), Lines{"ip -4 addr replace 100.100.1.2/32 dev qm0"});
}

TEST(LinuxLayer, CommandArguments) {
  FakeTree ns(FakeTree::kOther, false);
  FakeRunner run;
  run.On({"ip", "-4", "route", "show", "default"}, {.out = "default dev qm0 scope link\ndefault via 10.99.0.254 dev veth0\n"});
  run.On({"ss", "-ltnpH"}, {.out = "LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=812,fd=3))\n"});
  Linux net(run, ns.options());

  ASSERT_TRUE(net.setTUNAddress("qm0", pfx("100.64.0.5/32"), 1280));
  ASSERT_TRUE(net.setTUNAddress("qm0", pfx("100.64.0.5/32"), 1280));
  ASSERT_TRUE(net.setTUNAddress("qm0", pfx("100.64.0.6/32"), 1280));
  ASSERT_TRUE(net.addTUNAddr("qm0", ip("100.100.1.2")));
  net.delTUNAddr("qm0", ip("100.100.1.2"));
  ASSERT_TRUE(net.syncTUNRoutes("qm0", {pfx("198.51.100.0/24"), pfx("fd7a::/48")}, {pfx("10.1.0.0/16")}));
  ASSERT_TRUE(net.setBypassRoutes("qm0", {ip("203.0.113.9")}, {ip("203.0.113.8")}));
  ASSERT_TRUE(net.blockIPv6("qm0", false));
  EXPECT_EQ(net.listListening(), (std::vector<rawListen>{{ip("0.0.0.0"), 22, 812, "sshd"}}));
  EXPECT_EQ(run.Lines(), (Lines{
                             "ip -4 addr replace 100.64.0.5/32 dev qm0",
                             "ip link set dev qm0 mtu 1280 up",
                             "ip -4 addr replace 100.64.0.5/32 dev qm0",
                             "ip link set dev qm0 mtu 1280 up",
                             // The new address first, then the old one goes.
                             "ip -4 addr replace 100.64.0.6/32 dev qm0",
                             "ip link set dev qm0 mtu 1280 up",
                             "ip -4 addr del 100.64.0.5/32 dev qm0",
                             "ip -4 addr replace 100.100.1.2/32 dev qm0",
                             "ip -4 addr del 100.100.1.2/32 dev qm0",
                             // Route changes go to ip in one batch each.
                             "ip -batch -",
                             "ip -force -batch -",
                             "ip -4 route del 203.0.113.8/32",
                             "ip -4 route show default",
                             "ip -4 route add 203.0.113.9/32 via 10.99.0.254 dev veth0",
                             "ip -6 route del ::/1 dev qm0",
                             "ip -6 route del 8000::/1 dev qm0",
                             "ss -ltnpH",
                         }));
  std::vector<std::optional<std::string>> batches;
  for (const auto& c : run.Calls()) {
    if (c.stdinData) batches.push_back(c.stdinData);
  }
  EXPECT_EQ(batches, (std::vector<std::optional<std::string>>{
                         "route replace 198.51.100.0/24 dev qm0\nroute replace fd7a::/48 dev qm0\n",
                         "route del 10.1.0.0/16 dev qm0\n",
                     }));
}

// A network namespace of the test's own with a veth pair: veth0 carries
// 10.99.0.1/16 and the default route via 10.99.0.254; veth1 plays the
// tunnel device.
class LinuxNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = netnstest::Unavailable({.programs = {"ip"}}); !why.empty()) GTEST_SKIP() << why;
    if (auto r = lab_.Add("ns"); !r) GTEST_SKIP() << "cannot make a network namespace: " << r.error().message();
    auto r = lab_.Link("ns", "veth0", "ns", "veth1", "10.99.0.1/16");
    if (r) r = lab_.IP("ns", {"route", "add", "default", "via", "10.99.0.254", "dev", "veth0"});
    if (!r) GTEST_SKIP() << "cannot set up the test namespace: " << r.error().message();
  }
  errors::Expected<std::string> sh(const Lines& argv) {
    auto r = exec_.Run({}, argv);
    if (!r) return std::unexpected(r.error());
    return r->out;
  }
  std::string show(const Lines& argv) { return sh(argv).value_or("<failed>"); }
  // Runs fn on a thread that lives in the test's namespace.
  void inNamespace(const std::function<void()>& fn) {
    auto r = lab_.Run("ns", fn);
    ASSERT_TRUE(r) << r.error().message();
  }

  netnstest::Lab lab_{"qmt-routes"};
  ExecRunner exec_;
};

TEST_F(LinuxNamespaceTest, ChangesTheNamespacesAddressesAndRoutes) {
  inNamespace([&] {
    ASSERT_TRUE(insideNetNamespace());
    Linux net(exec_);  // no override: the namespace alone allows changes

    // Address, then an address change that leaves only the new one.
    ASSERT_TRUE(net.setTUNAddress("veth1", pfx("100.64.0.5/32"), 1280));
    ASSERT_TRUE(net.setTUNAddress("veth1", pfx("100.64.0.6/32"), 1280));
    ASSERT_TRUE(net.addTUNAddr("veth1", ip("100.100.1.2")));
    std::string addrs = show({"ip", "-4", "-o", "addr", "show", "dev", "veth1"});
    EXPECT_EQ(addrs.find("100.64.0.5/32"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("100.64.0.6/32"), std::string::npos) << addrs;
    EXPECT_NE(addrs.find("100.100.1.2/32"), std::string::npos) << addrs;
    EXPECT_NE(show({"ip", "-o", "link", "show", "dev", "veth1"}).find("mtu 1280"), std::string::npos);
    net.delTUNAddr("veth1", ip("100.100.1.2"));
    EXPECT_EQ(show({"ip", "-4", "-o", "addr", "show", "dev", "veth1"}).find("100.100.1.2"), std::string::npos);

    // Routes: 198.51.100.0/24 already goes elsewhere, so its add fails and
    // the fallback moves it onto the tunnel device.
    ASSERT_TRUE(sh({"ip", "route", "add", "198.51.100.0/24", "dev", "veth0"}));
    ASSERT_TRUE(net.syncTUNRoutes("veth1", {pfx("10.98.0.0/16"), pfx("198.51.100.0/24")}, {}));
    ASSERT_TRUE(net.syncTUNRoutes("veth1", {pfx("198.51.100.0/24"), pfx("203.0.113.0/24")},
                                  {pfx("10.98.0.0/16"), pfx("198.51.100.0/24")}));
    std::string routes = show({"ip", "-4", "route", "show", "dev", "veth1"});
    EXPECT_EQ(routes.find("10.98.0.0/16"), std::string::npos) << routes;
    EXPECT_NE(routes.find("198.51.100.0/24"), std::string::npos) << routes;
    EXPECT_NE(routes.find("203.0.113.0/24"), std::string::npos) << routes;
    EXPECT_EQ(show({"ip", "-4", "route", "show", "198.51.100.0/24", "dev", "veth0"}), "");

    // Default gateway and bypass routes through it.
    auto gw = net.defaultGateway("veth1");
    ASSERT_TRUE(gw) << gw.error().message();
    EXPECT_EQ(*gw, (DefaultRoute{"10.99.0.254", "veth0"}));
    ASSERT_TRUE(net.setBypassRoutes("veth1", {ip("198.51.100.7")}, {}));
    EXPECT_NE(show({"ip", "-4", "route", "show", "198.51.100.7/32"}).find("via 10.99.0.254 dev veth0"),
              std::string::npos);
    ASSERT_TRUE(net.setBypassRoutes("veth1", {}, {ip("198.51.100.7")}));
    EXPECT_EQ(show({"ip", "-4", "route", "show", "198.51.100.7/32"}), "");

    // The IPv6 block.
    ASSERT_TRUE(net.blockIPv6("veth1", true));
    std::string v6 = show({"ip", "-6", "route", "show", "dev", "veth1"});
    EXPECT_NE(v6.find("::/1 "), std::string::npos) << v6;
    EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    ASSERT_TRUE(net.blockIPv6("veth1", false));
    v6 = show({"ip", "-6", "route", "show", "dev", "veth1"});
    EXPECT_EQ(v6.find("/1 "), std::string::npos) << v6;

    // A socket of this process, listening in the namespace.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(0x0a630001);  // 10.99.0.1
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    auto found = net.listListening();
    ::close(s);
    rawListen want{ip("10.99.0.1"), ntohs(sa.sin_port), ::getpid(), {}};
    auto it = std::find_if(found.begin(), found.end(), [&](const rawListen& r) { return r.port == want.port; });
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->addr, want.addr);
    EXPECT_EQ(it->pid, want.pid);
    EXPECT_FALSE(it->process.empty());
  });
}

// A neighbour on the physical network that routes the mesh address to
// this host reaches it until the guard is on, and again once it is off;
// the host itself always does.
TEST(LinuxGuard, TheMeshAddressAnswersOnlyThroughTheTunnel) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "ping"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-guard");
  ASSERT_TRUE(lab.Add("node"));
  ASSERT_TRUE(lab.Add("lan"));
  ASSERT_TRUE(lab.Link("node", "eth0", "lan", "eth0", "10.77.0.1/24", "10.77.0.2/24"));
  // A veth end plays the tunnel device.
  ASSERT_TRUE(lab.Link("node", "qt0", "node", "qt1"));
  ASSERT_TRUE(lab.IP("lan", {"route", "add", "100.64.0.5/32", "via", "10.77.0.1"}));
  ExecRunner exec;
  Linux net(exec);
  auto inNode = [&](const std::function<void()>& fn) { ASSERT_TRUE(lab.Run("node", fn)); };
  auto reaches = [&](const std::string& from) {
    return lab.Exec(from, {"ping", "-n", "-c", "1", "-W", "2", "100.64.0.5"}).has_value();
  };
  inNode([&] { ASSERT_TRUE(net.setTUNAddress("qt0", pfx("100.64.0.5/32"), 1280)); });
  EXPECT_TRUE(reaches("lan")) << "the host takes the address on any interface without the guard";

  inNode([&] { ASSERT_TRUE(net.guardTUNAddrs("qt0", {ip("100.64.0.5"), ip("fd7a:115c:a1e0::5")})); });
  EXPECT_FALSE(reaches("lan"));
  EXPECT_TRUE(reaches("node"));
  // Set again, it replaces itself.
  inNode([&] { ASSERT_TRUE(net.guardTUNAddrs("qt0", {ip("100.64.0.5")})); });
  EXPECT_FALSE(reaches("lan"));

  inNode([&] { ASSERT_TRUE(net.guardTUNAddrs("qt0", {})); });
  EXPECT_TRUE(reaches("lan"));
  EXPECT_EQ(lab.Exec("node", {"nft", "list", "tables"}).value_or("?").find("quillmere_guard"), std::string::npos);
  EXPECT_FALSE(net.guardTUNAddrs("qt0; flush ruleset", {ip("100.64.0.5")}));
}

}  // namespace
}  // namespace qm::osnet
