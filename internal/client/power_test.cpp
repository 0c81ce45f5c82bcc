#include "internal/client/power.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/client/calls.h"
#include "internal/client/featurenode_test.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;

TEST(PowerTest, BootReportWithTheFirstRequestThenEverySixHours) {
  bootReporter b;
  clock::Time t0 = clock::Time::Unix(1700000000);
  auto first = b.next(t0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->entries.empty());
  EXPECT_EQ(first->error,
            "this machine doesn't let us choose what it starts next (it doesn't start through UEFI)");
  EXPECT_EQ(jsonx::Marshal(*first).value().substr(0, 14), R"({"entries":[],)");
  EXPECT_FALSE(b.next(t0.Add(6h - 1s)));
  EXPECT_TRUE(b.next(t0.Add(6h)));
}

// Each "wake:" id is fetched once; the outcome goes back to the server.
TEST(PowerTest, WakerTakesEachIDOnceAndReportsTheOutcome) {
  FeatureNode node;
  auto f = node.feature();
  struct Case {
    std::string name;
    PowerTask task;
    std::string want;
  };
  const Case cases[] = {
      {"bad macs", {.kind = "wake", .machine = "nas", .macs = {"nope", "12:34"}, .networks = {"192.168.1.0/24"}},
       "no network card to wake"},
      {"other network", {.kind = "wake", .machine = "nas", .macs = {"aa:bb:cc:dd:ee:ff"}, .networks = {"10.9.0.0/16"}},
       "this machine isn't on that network now"},
  };
  std::vector<std::string> features = {"wake:", "other"};
  std::map<std::string, std::string> want;
  for (const auto& c : cases) {
    std::string id = f.AddPowerTask(node.id, "wake:", c.task);
    features.push_back("wake:" + id);
    features.push_back("wake:" + id);
    want[id] = c.want;
  }
  waker w;
  {
    task::Group tasks;
    auto lan = [] { return std::vector<Iface>{{"eth0", "aa:bb:cc:00:00:01", "192.168.1.23/24"}}; };
    w.take(tasks, node.state(), features, lan, node.log.logf());
    w.take(tasks, node.state(), features, lan, node.log.logf());
    EXPECT_TRUE(testwait::Eventually([&] { return f.PowerResults().size() >= want.size(); }));
  }
  EXPECT_EQ(f.PowerResults(), want);
  std::size_t fetches = 0;
  for (const auto& c : f.Calls()) fetches += c.method == "GET";
  EXPECT_EQ(fetches, want.size());
  EXPECT_TRUE(node.log.Contains("wake nas: no network card to wake"));
}

TEST(PowerTest, CallsEscapeIDsAndNeedALogin) {
  FeatureNode node;
  auto f = node.feature();
  f.SetAnswer("GET", "/machine/power/a%2Fb%20c", 200, R"({"kind":"restart","entry":"0003","entryName":"Windows"})");
  auto t = FetchPowerTask(task::Context(), node.state(), "a/b c");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->entryName, "Windows");
  ASSERT_TRUE(ReportPowerTask(task::Context(), node.state(), "a/b c", "couldn't"));
  ASSERT_TRUE(ReportDrop(task::Context(), node.state(), {.from = "alpha", .name = "x.txt", .size = 5}));
  ASSERT_TRUE(ReportEmergency(task::Context(), node.state(), "203.0.113.9", clock::Time::Unix(1700000000, 120000000)));
  auto calls = f.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].target, "/machine/power/a%2Fb%20c/result");
  EXPECT_EQ(calls[1].body, R"({"error":"couldn't"})");
  EXPECT_EQ(calls[2].body, R"({"from":"alpha","name":"x.txt","size":5})");
  EXPECT_EQ(calls[3].body, R"({"at":"2023-11-14T22:13:20.12Z","ip":"203.0.113.9"})");

  files::TempDir empty;
  EXPECT_EQ(FetchPowerTask(task::Context(), empty.path(), "x").error().message(), "not logged in");
  EXPECT_EQ(RequestWake(task::Context(), empty.path(), "nas").error().message(), "not logged in");
}

}  // namespace
}  // namespace qm::client
