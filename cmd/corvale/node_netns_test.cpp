// Two services with the packet engine, each the real program in a network
// namespace of its own, join through the test coordination server in a
// third; the commands bring them up, show the peer and its path, take one
// down and up again and log it out. The program runs separately for each
// node because the HTTP client's worker thread is shared by a process, so
// one process cannot stand in several namespaces at once.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "cmd/corvale/node_test.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

TEST(NodeNetnsTest, TwoServicesWithTheEngineJoinTalkGoDownAndLogOut) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "ping", "sh", "mount"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The folders outlive the lab, which stops the services first.
  NodeDirs a, b;
  netnstest::Lab lab("qmcli");
  ASSERT_TRUE(lab.Star("out", {"a", "b"}, "10.98"));
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.98.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string key = coord->AddAuthKey();

  ASSERT_TRUE(startServices(lab, {{"a", &a}, {"b", &b}}));
  auto cmd = [&](const char* ns, NodeDirs& node, std::vector<std::string> args) {
    return nodeCmd(lab, ns, node, std::move(args));
  };
  std::string o = cmd("a", a, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "alpha"});
  ASSERT_TRUE(o.starts_with("Connected as alpha (")) << o << "\n" << a.log();
  o = cmd("b", b, {"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "beta"});
  ASSERT_TRUE(o.starts_with("Connected as beta (")) << o << "\n" << b.log();
  std::string betaIP = o.substr(o.find('(') + 1);
  betaIP = betaIP.substr(0, betaIP.find(')'));

  // Traffic over the mesh gives alpha a direct path to beta.
  std::string report;
  (void)Eventually([&] {
    (void)lab.Exec("a", {"ping", "-c", "1", "-W", "1", betaIP});
    report = cmd("a", a, {"status"});
    return report.find("direct 10.98.2.2:") != std::string::npos;
  });
  EXPECT_NE(report.find("alpha.mesh.test  connected  (" + coord->URL() + ")"), std::string::npos) << report;
  EXPECT_NE(report.find("  beta  "), std::string::npos) << report;
  EXPECT_NE(report.find("direct 10.98.2.2:"), std::string::npos) << report;

  EXPECT_EQ(cmd("a", a, {"down"}), "Disconnected. Run `quillmere up` to reconnect.\n");
  EXPECT_NE(cmd("a", a, {"status"}).find("  disconnected  "), std::string::npos);
  EXPECT_FALSE(lab.Exec("a", {"ping", "-c", "1", "-W", "1", betaIP}));
  o = cmd("a", a, {"up"});
  EXPECT_TRUE(o.starts_with("Connected as alpha (")) << o;
  bool back = false;
  for (int i = 0; i < 20 && !back; ++i) back = static_cast<bool>(lab.Exec("a", {"ping", "-c", "1", "-W", "1", betaIP}));
  EXPECT_TRUE(back) << a.log();

  EXPECT_EQ(cmd("a", a, {"logout"}), "Logged out. Run `quillmere up` to log in again.\n");
  EXPECT_EQ(cmd("a", a, {"status"}), "logged out  (" + coord->URL() + ")\n");
}

}  // namespace
}  // namespace qm::corvale
