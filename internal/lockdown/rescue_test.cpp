#include "internal/lockdown/rescue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lockdown/fake_system_test.h"
#include "internal/lockdown/keyfile.h"
#include "internal/lockdown/listener.h"
#include "internal/task/group.h"
#include "internal/lockdown/openings.h"

namespace qm::lockdown {
namespace {

using namespace std::chrono_literals;

const netaddr::Addr kAdmin = *netaddr::Addr::Parse("203.0.113.7");

void setLockdown(const files::TempDir& dir, bool on) {
  std::ofstream(dir / "prefs.json") << fmt::format(R"({{"wantRunning": true, "lockdown": {{"on": {}}}}})", on);
}

TEST(RescueTest, StateWords) {
  files::TempDir dir;
  const std::string unit = dir / "quillmere-rescue.service";
  const clock::Time now = clock::Time::Unix(1700000000, 0);
  struct Case {
    std::string name;
    std::optional<rescueStatus> file;
    bool unit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ready and listening", rescueStatus{1, now.Add(-59s), true, false, now}, false, "active"},
      // The service still holds the port: it lets it go to the rescue process.
      {"ready and waiting for the port", rescueStatus{1, now, false, true, now}, false, "active"},
      {"not ready yet", rescueStatus{1, now, true, false, now.Add(1s)}, true, "starting"},
      {"not listening", rescueStatus{1, now, false, false, now.Add(-1h)}, false, "starting"},
      {"no key yet", rescueStatus{1, now, true, false, std::nullopt}, false, "starting"},
      {"stale, unit there", rescueStatus{1, now.Add(-60s), true, false, now.Add(-1h)}, true, "not running"},
      {"stale, no unit", rescueStatus{1, now.Add(-60s), true, false, now.Add(-1h)}, false, "not installed"},
      {"no file, unit there", std::nullopt, true, "not running"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir / "rescue.json");
    std::filesystem::remove(unit);
    if (c.file) {
      ASSERT_TRUE(files::WriteFileAtomic(dir / "rescue.json", *jsonx::Marshal(*c.file)));
    }
    if (c.unit) std::ofstream(unit) << "[Unit]\n";
    EXPECT_EQ(rescueState(dir.path(), now, unit), c.want) << c.name;
  }
  std::filesystem::remove(unit);
  std::ofstream(dir / "rescue.json") << "{not json";
  EXPECT_EQ(rescueState(dir.path(), now, unit), "not installed");
}

TEST(RescueTest, FollowsTheSettingAndTheKey) {
  files::TempDir dir;
  clock::FakeClock clk;
  FakeSystem sys;
  logger::Recorder rec;
  rescuer r(dir.path(), sys, rec.logf(), kStartDelay);
  const Key key = *NewKey();
  ASSERT_TRUE(WriteKeyFile(dir.path(), key, clk.Now()));

  // Started with lockdown off: nothing said about lockdown, knocks ignored.
  setLockdown(dir, false);
  r.refresh(clk.Now());
  EXPECT_TRUE(rec.Lines().empty());
  auto st = readRescueStatus(dir.path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, ::getpid());
  EXPECT_FALSE(st->listening);  // the listener does not run in this test
  EXPECT_EQ(st->readyAt, clk.Now().Add(kStartDelay));
  clk.Advance(kStartDelay);
  r.knock(*MakeKnock(key, clk.Now(), kAdmin), kAdmin, clk.Now());
  EXPECT_TRUE(sys.opens.empty());

  setLockdown(dir, true);
  r.refresh(clk.Now());
  EXPECT_TRUE(rec.Contains("rescue: lockdown is on: knocks open SSH"));

  // A new key is taken without a new start delay.
  Key rotated = *NewKey();
  ASSERT_TRUE(WriteKeyFile(dir.path(), rotated, clk.Now()));
  r.refresh(clk.Now());
  EXPECT_TRUE(rec.Contains("rescue: using the new emergency key"));
  r.knock(*MakeKnock(key, clk.Now(), kAdmin), kAdmin, clk.Now());
  EXPECT_TRUE(sys.opens.empty());
  r.knock(*MakeKnock(rotated, clk.Now(), kAdmin), kAdmin, clk.Now());
  ASSERT_EQ(sys.opens.size(), 1u);
  EXPECT_EQ(sys.opens[0].addr, kAdmin);
  EXPECT_EQ(sys.opens[0].length, kOpenFor);
  EXPECT_TRUE(rec.Contains("rescue: emergency key used: SSH (port [22]) is open for 203.0.113.7 for 15m0s"));
  // Recorded unreported, for the service to report.
  auto opens = readOpens(dir.path(), clk.Now(), false);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].ip, "203.0.113.7");
  EXPECT_FALSE(opens[0].reported);

  // A damaged key file keeps the last key.
  std::ofstream(dir / "emergency.key") << "{}";
  r.refresh(clk.Now());
  r.knock(*MakeKnock(rotated, clk.Now(), kAdmin), kAdmin, clk.Now());
  EXPECT_EQ(sys.opens.size(), 2u);

  setLockdown(dir, false);
  r.refresh(clk.Now());
  EXPECT_TRUE(rec.Contains("rescue: lockdown is off: knocks are ignored"));
}

// The rescue process takes the knock port only once its knocks count, and
// says in its status that it waits for the port while the service holds it:
// the service then lets it go.
TEST(RescueTest, WaitsForThePortOnceReady) {
  files::TempDir dir;
  clock::FakeClock clk;
  FakeSystem sys;
  logger::Recorder rec;
  rescuer r(dir.path(), sys, rec.logf(), kStartDelay);
  ASSERT_TRUE(WriteKeyFile(dir.path(), *NewKey(), clk.Now()));
  setLockdown(dir, true);
  sys.SetListenErr(errors::Errorf("listen on UDP port 62201: address already in use"));
  task::Group tasks(task::WithClock(task::Context(), clk));
  tasks.Go([&r](const task::Context& c) { r.listen(c); });
  r.refresh(clk.Now());
  EXPECT_EQ(rescueState(dir.path(), clk.Now()), "starting");

  clk.Advance(kStartDelay);
  r.refresh(clk.Now());
  sys.WaitListens(1);  // the service holds the port
  clk.WaitForWaiters(1);
  r.refresh(clk.Now());
  auto st = readRescueStatus(dir.path());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->waiting);
  EXPECT_FALSE(st->listening);
  EXPECT_EQ(rescueState(dir.path(), clk.Now()), "active");

  // The service let it go.
  sys.SetListenErr(std::nullopt);
  clk.Advance(kListenRetryFirst);
  sys.WaitListening();
  r.refresh(clk.Now());
  st = readRescueStatus(dir.path());
  EXPECT_TRUE(st->listening);
  EXPECT_FALSE(st->waiting);
  EXPECT_TRUE(rec.Contains("rescue: listening for the emergency key again"));
  tasks.Stop();
}

TEST(RescueTest, RunsUntilCancelledOrTheProgramChanges) {
  files::TempDir dir;
  clock::FakeClock clk;
  FakeSystem sys;
  logger::Recorder rec;
  const std::string exe = dir / "corvale";
  std::ofstream(exe) << "v1";
  ASSERT_TRUE(WriteKeyFile(dir.path(), *NewKey(), clk.Now()));

  auto [ctx, cancel] = task::WithCancel(task::WithClock(task::Context(), clk));
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return RunRescue(ctx, dir.path(), rec.logf(), sys, RescueOptions{.knockDelay = 0s, .exe = exe});
  });
  sys.WaitListening();
  clk.WaitForWaiters(1);
  EXPECT_TRUE(rec.Contains("rescue: listening for the emergency key (state " + dir.path() + ")"));
  EXPECT_EQ(sys.cleanups, 1);  // nothing to reopen
  ASSERT_TRUE(readRescueStatus(dir.path()));
  cancel();
  ASSERT_TRUE(done.get());
  EXPECT_FALSE(std::filesystem::exists(dir / "rescue.json"));

  auto [ctx2, cancel2] = task::WithCancel(task::WithClock(task::Context(), clk));
  done = std::async(std::launch::async, [&, ctx2 = ctx2] {
    return RunRescue(ctx2, dir.path(), rec.logf(), sys, RescueOptions{.exe = exe});
  });
  clk.WaitForWaiters(1);
  std::filesystem::remove(exe);
  std::ofstream(exe) << "v2, longer";
  clk.Advance(kRescueEvery);
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(rec.Contains("rescue: the program was updated; restarting into the new one"));
  cancel2();

  sys.preflightErr = ErrNotLinux;
  auto refused = RunRescue(task::Context(), dir.path(), rec.logf(), sys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "lockdown is for Linux servers");
}

}  // namespace
}  // namespace qm::lockdown
