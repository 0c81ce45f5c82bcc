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
#include "testing/mesh/mesh.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

TEST(NodeNetnsTest, TwoServicesWithTheEngineJoinTalkGoDownAndLogOut) {
  if (auto why = meshtest::Unavailable({"ping"}); !why.empty()) GTEST_SKIP() << why;
  auto started = meshtest::Mesh::Start(
      {.prefix = "qmcli", .machines = {"alpha", "beta"}, .program = QM_CORVALE_BIN, .net = "10.98"});
  ASSERT_TRUE(started) << started.error().message();
  meshtest::Mesh& mesh = **started;
  const std::string key = mesh.Coord().AddAuthKey();
  for (const char* n : {"alpha", "beta"}) {
    auto up = mesh.Up({n}, key);
    ASSERT_TRUE(up) << up.error().message();
  }
  const std::string betaIP = mesh.IP("beta");
  auto cmd = [&](std::vector<std::string> args) { return mesh.Cmd("alpha", std::move(args)); };

  // Traffic over the mesh gives alpha a direct path to beta.
  std::string report;
  (void)Eventually([&] {
    (void)mesh.Lab().Exec("alpha", {"ping", "-c", "1", "-W", "1", betaIP});
    report = cmd({"status"});
    return report.find("direct 10.98.2.2:") != std::string::npos;
  });
  EXPECT_NE(report.find("alpha.mesh.test  connected  (" + mesh.Coord().URL() + ")"), std::string::npos) << report;
  EXPECT_NE(report.find("  beta  "), std::string::npos) << report;
  EXPECT_NE(report.find("direct 10.98.2.2:"), std::string::npos) << report;

  EXPECT_EQ(cmd({"down"}), "Disconnected. Run `quillmere up` to reconnect.\n");
  EXPECT_NE(cmd({"status"}).find("  disconnected  "), std::string::npos);
  EXPECT_FALSE(mesh.Lab().Exec("alpha", {"ping", "-c", "1", "-W", "1", betaIP}));
  const std::string o = cmd({"up"});
  EXPECT_TRUE(o.starts_with("Connected as alpha (")) << o;
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(mesh.Lab().Exec("alpha", {"ping", "-c", "1", "-W", "1", betaIP})); }))
      << mesh.Log("alpha");

  EXPECT_EQ(cmd({"logout"}), "Logged out. Run `quillmere up` to log in again.\n");
  EXPECT_EQ(cmd({"status"}), "logged out  (" + mesh.Coord().URL() + ")\n");
}

}  // namespace
}  // namespace qm::corvale
