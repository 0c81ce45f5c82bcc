#include "internal/daemon/lockdown.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/lockdown/fake_system_test.h"
#include "internal/lockdown/rescue.h"
#include "testing/wait/wait.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;


// A system layer whose Docker answer the test sets and whose Docker calls
// it counts.
class DockerSystem : public lockdown::FakeSystem {
 public:
  std::optional<std::vector<lockdown::DockerPort>> DockerPublic() override {
    std::lock_guard l(mu);
    asked++;
    return answer;
  }
  int Asked() {
    std::lock_guard l(mu);
    return asked;
  }
  std::mutex mu;
  int asked = 0;
  std::optional<std::vector<lockdown::DockerPort>> answer;
};

struct Rig {
  files::TempDir dir;
  clock::FakeClock clk;
  DockerSystem sys;
  logger::Recorder rec;
  Daemon d{DaemonConfig{.stateDir = dir.path(), .logf = rec.logf(), .clk = &clk}};
  Lockdown ld{d, LockdownConfig{.stateDir = dir.path(), .logf = rec.logf(), .clk = &clk, .sys = &sys}};
  ~Rig() { ld.Stop(); }
};

TEST(LockdownServiceTest, PublicIP) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"192.168.1.5:41642", "100.70.1.2:41642", "127.0.0.1:1", "[2001:db8::1]:41642", "198.51.100.7:41642"},
       "198.51.100.7"},
      {{"not an endpoint", "203.0.113.9:5"}, "203.0.113.9"},
      {{"10.0.0.1:1", "172.16.0.1:1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(publicIP(c.endpoints), c.want);
}

TEST(LockdownServiceTest, SettingsLiveInTheServicePreferences) {
  Rig r;
  EXPECT_EQ(r.ld.LockdownState(), lockdown::Mode::off);
  lockdown::LockdownPrefs p{.on = true, .confirmed = false, .allow = {"25/tcp"}, .appliedAt = r.clk.Now()};
  ASSERT_TRUE(r.ld.SavePrefs(p));
  EXPECT_EQ(r.ld.LockdownState(), lockdown::Mode::trial);
  // The rescue process reads the same file.
  EXPECT_TRUE(lockdown::lockdownOn(r.dir.path()));
  auto back = r.ld.LoadPrefs();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->allow, p.allow);
  EXPECT_TRUE(back->appliedAt.Equal(p.appliedAt));
  EXPECT_TRUE(r.d.CurrentPrefs().wantRunning);  // the other members stay

  ASSERT_TRUE(r.ld.SavePrefs(std::nullopt));
  EXPECT_EQ(r.ld.LockdownState(), lockdown::Mode::off);
  EXPECT_FALSE(lockdown::lockdownOn(r.dir.path()));
  auto text = files::ReadFile(r.dir / "prefs.json");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ((*text)->find("lockdown"), std::string::npos);
}

TEST(LockdownServiceTest, SecurityReportCachesTheSlowFacts) {
  Rig r;
  r.sys.answer = std::vector<lockdown::DockerPort>{};
  // Off: no lockdown members; the first report has no Docker facts yet.
  client::SecurityReport first = r.ld.Security();
  EXPECT_EQ(first.Lockdown, "");
  EXPECT_TRUE(first.LockdownOpen.empty());
  EXPECT_TRUE(first.LockdownSSH.empty());
  EXPECT_FALSE(first.DockerPublic);
  ASSERT_TRUE(testwait::Eventually([&] { return r.ld.Security().DockerPublic.has_value(); }));
  // Docker there and publishing nothing: an empty list, not none.
  EXPECT_TRUE(r.ld.Security().DockerPublic->empty());
  EXPECT_EQ(r.sys.Asked(), 1);

  // Within the minute no new refresh; after it one.
  r.sys.answer = std::nullopt;
  r.clk.Advance(kDockerEvery);
  (void)r.ld.Security();
  EXPECT_EQ(r.sys.Asked(), 1);
  r.clk.Advance(1ns);
  (void)r.ld.Security();
  ASSERT_TRUE(testwait::Eventually([&] { return !r.ld.Security().DockerPublic.has_value(); }));
  EXPECT_EQ(r.sys.Asked(), 2);

  ASSERT_TRUE(r.ld.SavePrefs(lockdown::LockdownPrefs{.on = true, .confirmed = true, .web = true, .allow = {"53/udp"}}));
  client::SecurityReport on = r.ld.Security();
  EXPECT_EQ(on.Lockdown, "on");
  EXPECT_EQ(on.LockdownOpen, (std::vector<std::string>{"80/tcp", "443/tcp", "53/udp", "41642/udp", "62201/udp"}));
  EXPECT_EQ(on.LockdownSSH, std::vector<int>{22});
}

}  // namespace
}  // namespace qm::daemon
