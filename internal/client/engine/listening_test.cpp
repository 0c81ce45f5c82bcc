#include "internal/client/engine/listening.h"
#include "internal/client/records/addrplan.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/command/command.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using osnet::rawListen;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
const Addr kMesh = ip("100.64.0.5");

TEST(Listening, ScopeOf) {
  const struct {
    std::string_view addr;
    std::optional<Addr> mesh;
    std::string scope, bind;
  } cases[] = {
      {"0.0.0.0", kMesh, "all", ""},
      {"::", kMesh, "all", ""},
      {"::ffff:0.0.0.0", kMesh, "all", ""},
      {"127.0.0.1", kMesh, "local", ""},
      {"::1", kMesh, "local", ""},
      {"::ffff:127.0.0.1", kMesh, "local", ""},
      {"100.64.0.5", kMesh, "corvale", ""},
      {"::ffff:100.64.0.5", kMesh, "corvale", ""},
      {"100.64.0.5", std::nullopt, "other", "100.64.0.5"},
      {"192.168.1.20", kMesh, "other", "192.168.1.20"},
      {"::ffff:192.168.1.20", kMesh, "other", "192.168.1.20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scopeOf(ip(c.addr), c.mesh), std::pair(c.scope, c.bind)) << c.addr;
  }
}

TEST(Listening, OneEntryPerPortWithItsWidestScope) {
  std::vector<rawListen> sockets = {
      {ip("127.0.0.1"), 22, 10, "sshd"},
      {ip("0.0.0.0"), 22, 10, "sshd"},
      {ip("127.0.0.1"), 22, 11, "other"},  // a lower rank changes nothing
      {ip("127.0.0.1"), 8080, 20, "web.exe"},
      {ip("100.64.0.5"), 8080, 21, ""},  // wider, keeps the earlier name
      {ip("192.168.1.20"), 9000, 30, ".exe"},
      {ip("192.168.1.21"), 9000, 31, "second"},  // equal rank changes nothing
      {ip("0.0.0.0"), 5000, 99, "myself"},
      {ip("0.0.0.0"), 0, 40, "port zero"},
      {ip("0.0.0.0"), 70000, 40, "too big"},
      {Addr(), 6000, 40, "no address"},
      {ip("::"), 7000, 50, std::string(100, 'x')},
  };
  std::vector<Listening> want = {
      {"tcp", 22, "sshd", "all", ""},
      {"tcp", 7000, std::string(64, 'x'), "all", ""},
      {"tcp", 8080, "web", "corvale", ""},
      {"tcp", 9000, "", "other", "192.168.1.20"},
  };
  EXPECT_EQ(classifyListening(sockets, 99, kMesh), want);
}

TEST(Listening, MeshReachablePortsAreKeptPastTheLimit) {
  // 300 ports; every 30th (10 of them) is reachable from the mesh, and they
  // are the highest ports, so a plain cut by port would drop them.
  std::vector<rawListen> sockets;
  for (int i = 0; i < 300; i++) {
    bool mesh = i % 30 == 29;
    sockets.push_back({ip(mesh ? "0.0.0.0" : "127.0.0.1"), mesh ? 60000 + i : 1000 + i, 7, "d"});
  }
  auto got = classifyListening(sockets, 1, kMesh);
  ASSERT_EQ(got.size(), kMaxListening);
  int meshCount = 0;
  for (std::size_t i = 0; i < got.size(); i++) {
    if (i > 0) {
      EXPECT_LT(got[i - 1].port, got[i].port);
    }
    if (got[i].scope == "all") meshCount++;
  }
  EXPECT_EQ(meshCount, 10);
  // The 246 lowest of the others: 1000 up to the 246th local port.
  EXPECT_EQ(got.front().port, 1000);
  EXPECT_EQ(got[245].scope, "local");
  EXPECT_EQ(got[246].port, 60029);
}

TEST(Listening, DiscoverSkipsThisProcess) {
  command::FakeRunner run;
  run.On({"ss", "-ltnpH"},
         {.out = "LISTEN 0 5 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,fd=3))\n"
                 "LISTEN 0 5 0.0.0.0:4000 0.0.0.0:* users:((\"me\",pid=" + std::to_string(::getpid()) + ",fd=3))\n"});
  osnet::Linux net(run);
  EXPECT_EQ(discoverListening(net, std::nullopt), (std::vector<Listening>{{"tcp", 22, "sshd", "all", ""}}));
  run.On({"ss", "-ltnpH"}, {.exitCode = 1});
  EXPECT_TRUE(discoverListening(net, std::nullopt).empty());
}

TEST(Listening, LocalEndpoints) {
  auto p = [](std::string_view s) { return *netaddr::Prefix::Parse(s); };
  EXPECT_EQ(localEndpoints({p("192.168.1.23/24"), p("10.0.0.5/8"), p("192.168.1.23/16")}, 41642),
            (std::vector<std::string>{"10.0.0.5:41642", "192.168.1.23:41642"}));
  EXPECT_EQ(localEndpoints({}, 41642), std::nullopt);
}

}  // namespace
}  // namespace qm::client
