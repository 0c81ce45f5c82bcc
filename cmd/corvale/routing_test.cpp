#include <gtest/gtest.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/node_test.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/files/tempdir.h"

namespace qm::corvale {
namespace {

// No service answers at this address.
Outcome offline(std::vector<std::string> args, const files::TempDir& dir) {
  return runCmd(args, "127.0.0.1:1", dir / "no.token");
}

TEST(RoutingCommandsTest, SwitchValueAsNextArgumentIsRefused) {
  files::TempDir dir;
  // A switch takes its value only after "=": "false" is left as an
  // argument, which must not pass for a switch turned on.
  for (std::vector<std::string> args : {
           std::vector<std::string>{"down", "--config-only", "false"},
           std::vector<std::string>{"status", "--config-only", "false"},
           std::vector<std::string>{"set", "--accept-routes", "false"},
           std::vector<std::string>{"up", "--accept-routes", "false", "--server", "http://127.0.0.1:1"},
       }) {
    args.insert(args.begin() + 1, {"--state-dir", dir / "state"});
    Outcome o = offline(args, dir);
    EXPECT_EQ(o.status, 1) << args[0];
    EXPECT_NE(o.err.find("unexpected argument \"false\""), std::string::npos) << args[0] << ": " << o.err;
  }
  // Nothing was saved by the refused set.
  EXPECT_FALSE(client::LoadPrefs(dir / "state").exists);
  Outcome o = offline({"set", "--state-dir", dir / "state", "--accept-routes=false"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(client::LoadPrefs(dir / "state").value.rejectRoutes);
}

TEST(RoutingCommandsTest, SetChangesOnlyTheGivenFlags) {
  files::TempDir dir;
  std::string state = dir / "state";
  Outcome o = offline({"set", "--state-dir", state}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "Nothing to change. Current settings:\n"
            "  advertise routes     none\n"
            "  advertise exit node  false\n"
            "  exit node            none\n"
            "  exit node strict     false\n"
            "  accept routes        true\n");

  o = offline({"set", "--state-dir", state, "--advertise-routes", "10.1.0.0/24, 10.0.0.0/24", "--exit-node", " nas ",
               "--exit-node-strict"},
              dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "  advertise routes     10.0.0.0/24, 10.1.0.0/24\n"
            "  advertise exit node  false\n"
            "  exit node            nas\n"
            "  exit node strict     true\n"
            "  accept routes        true\n"
            "\nApprove the routes on the Routes page in the dashboard to start using them.\n");

  // accept-routes alone leaves the rest as it was.
  o = offline({"set", "--state-dir", state, "--accept-routes=false"}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  auto p = client::LoadPrefs(state).value;
  EXPECT_TRUE(p.rejectRoutes);
  EXPECT_EQ(p.exitNode, "nas");
  EXPECT_EQ(p.advertiseRoutes, (std::vector<std::string>{"10.0.0.0/24", "10.1.0.0/24"}));

  // An empty list stops advertising; without the exit-node offer there is
  // no approval note.
  o = offline({"set", "--state-dir", state, "--advertise-routes="}, dir);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("Approve"), std::string::npos);
  EXPECT_TRUE(client::LoadPrefs(state).value.advertiseRoutes.empty());

  // A bad route is refused and nothing changes.
  o = offline({"set", "--state-dir", state, "--advertise-routes", "10.0.0.1", "--exit-node="}, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("10.0.0.1"), std::string::npos) << o.err;
  EXPECT_EQ(client::LoadPrefs(state).value.exitNode, "nas");
}

}  // namespace
}  // namespace qm::corvale
