// DazizODE as the engine runs it, in a namespace of its own, asked by the
// system's own tools: dig, and getent through the namespace's resolv.conf
// that the node rewrote. The namespace's only nameserver before the node
// came is link-local (dnsmasq on the next namespace), so names outside the
// network reach it only with its interface kept.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/client/dns/service.h"
#include "internal/command/command.h"
#include "internal/logger/logger.h"
#include "testing/netns/netns.h"

namespace qm::client {
namespace {

using netaddr::Addr;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(DNSNamespaceTest, DigAndGetentReachMachineNamesAndForwardedNames) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "dnsmasq", "dig", "getent"}}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  netnstest::Lab lab("qmt-dns");
  ASSERT_TRUE(lab.Add("node"));
  ASSERT_TRUE(lab.Add("up"));
  ASSERT_TRUE(lab.Link("node", "n0", "up", "u0"));
  ASSERT_TRUE(lab.IP("node", {"addr", "add", "fe80::1/64", "dev", "n0", "nodad"}));
  ASSERT_TRUE(lab.IP("up", {"addr", "add", "fe80::53/64", "dev", "u0", "nodad"}));
  // The mesh address, where DazizODE listens.
  ASSERT_TRUE(lab.IP("node", {"addr", "add", "100.64.0.1/32", "dev", "lo"}));

  // What the namespace's programs used before the node: the link-local
  // nameserver, reached through n0.
  std::string etc = "/etc/netns/" + lab.Name("node");
  struct removeDir {
    std::string dir;
    ~removeDir() { std::filesystem::remove_all(dir); }
  } cleanup{etc};
  std::filesystem::create_directories(etc);
  const std::string before = "nameserver fe80::53%n0\n";
  std::ofstream(etc + "/resolv.conf") << before;

  ASSERT_TRUE(lab.Start("up", {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                               "--interface=u0", "--bind-dynamic", "--pid-file=", "--log-facility=/dev/null",
                               "--user=root", "--address=/outside.example/192.0.2.7",
                               "--ptr-record=2.0.64.100.in-addr.arpa,web.upstream.example"}));

  auto inNode = lab.Enter("node");
  ASSERT_TRUE(inNode);
  command::ExecRunner runner;
  logger::Recorder log;
  std::unique_ptr<dnsService> svc;
  (*inNode)->Run([&] {
    svc = std::make_unique<dnsService>(osResolverForThisHost(runner, false));
    svc->setHooks(log.logf(), nullptr);
    mapResponse map;
    map.domain = "mesh.test";
    map.self = Peer{.name = "self", .ipv4 = "100.64.0.1"};
    map.peers = {Peer{.name = "web", .ipv4 = "100.64.0.2"}};
    svc->apply(map, Addr::V4(100, 64, 0, 1));
  });

  auto run = [&](std::vector<std::string> argv) {
    auto out = lab.Exec("node", std::move(argv));
    return out ? *out : std::string();
  };
  const std::vector<std::string> dig = {"dig", "+short", "+time=2", "+tries=1", "@100.64.0.1"};
  auto digFor = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = dig;
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  ASSERT_TRUE(netnstest::Eventually([&] { return digFor({"web.mesh.test"}) == "100.64.0.2\n"; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(digFor({"www.outside.example"}), "192.0.2.7\n") << "forwarded to the link-local nameserver";
  EXPECT_EQ(digFor({"+tcp", "web.mesh.test"}), "100.64.0.2\n");
  EXPECT_EQ(digFor({"-x", "100.64.0.2"}), "web.upstream.example.\n") << "reverse names go upstream";

  // The system's resolver goes through DazizODE now: machine names (also
  // by the search domain) and outside names.
  EXPECT_NE(readAll(etc + "/resolv.conf").find("nameserver 100.64.0.1"), std::string::npos);
  EXPECT_TRUE(run({"getent", "ahostsv4", "web.mesh.test"}).starts_with("100.64.0.2 "));
  EXPECT_TRUE(run({"getent", "ahostsv4", "web"}).starts_with("100.64.0.2 "));
  EXPECT_TRUE(run({"getent", "ahostsv4", "www.outside.example"}).starts_with("192.0.2.7 "));
  EXPECT_TRUE(run({"getent", "ahostsv4", "nobody.mesh.test"}).empty());

  (*inNode)->Run([&] { svc.reset(); });
  inNode->reset();
  EXPECT_EQ(readAll(etc + "/resolv.conf"), before) << "the namespace's file is back";
}

}  // namespace
}  // namespace qm::client
