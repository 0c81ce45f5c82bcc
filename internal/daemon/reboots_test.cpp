#include "internal/daemon/reboots.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/client/login.h"
#include "internal/clock/clock.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/wait/wait.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

// Nothing ever reboots here: the restart runs through the fake runner.
TEST(RebootsTest, PowerTaskOutcomes) {
  struct Case {
    std::string name;
    client::PowerTask task;
    std::string reported;
    bool reboots;
  };
  const std::string uefi = "this machine doesn't let us choose what it starts next (it doesn't start through UEFI)";
  const Case cases[] = {
      {"plain restart", {.kind = "restart"}, "", true},
      {"into another system", {.kind = "restart", .entry = "0003", .entryName = "Windows"},
       "couldn't choose Windows for the next start: " + uefi, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::move(*coordtest::Server::Start({.hold = 0ms, .authKeys = {"k"}}));
    files::TempDir dir;
    client::Options opts{.StateDir = dir.path()};
    client::runEnv env;
    env.localNets = [] { return std::vector<netaddr::Prefix>{}; };
    ASSERT_TRUE(client::Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "k"}, env));
    std::string nodeID = client::LoadState(dir.path()).value.nodeId;
    std::string id = server->Feature().AddPowerTask(nodeID, "restart:", c.task);

    clock::FakeClock clk;
    auto runner = std::make_shared<command::FakeRunner>();
    logger::Recorder log;
    Reboots r({.stateDir = dir.path(), .logf = log.logf(), .runner = runner}, task::WithClock(task::Context(), clk));
    const std::vector<std::string> features = {"restart:", "restart:" + id, "other"};
    r.Take(features);
    r.Take(features);  // the same id again: taken once
    ASSERT_TRUE(testwait::Eventually([&] { return !server->Feature().PowerResults().empty(); }));
    ASSERT_EQ(server->Feature().PowerResults(), (std::map<std::string, std::string>{{id, c.reported}}));
    if (c.reboots) {
      ASSERT_TRUE(clk.WaitForWaiters(1, 5s));
      clk.Advance(2s - 1ns);
      EXPECT_TRUE(runner->Calls().empty());
      clk.Advance(1ns);
      ASSERT_TRUE(testwait::Eventually([&] { return !runner->Calls().empty(); }));
      ASSERT_EQ(runner->Calls().size(), 1u);
      EXPECT_EQ(runner->Calls()[0].argv, (std::vector<std::string>{"shutdown", "-r", "now"}));
      EXPECT_TRUE(log.Contains("restarting, as asked in the dashboard"));
    } else {
      EXPECT_TRUE(log.WaitFor("restart: couldn't choose Windows", 5s));
      EXPECT_TRUE(runner->Calls().empty());
    }
  }
}

}  // namespace
}  // namespace qm::daemon
