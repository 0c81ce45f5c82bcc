#include "internal/lockdown/machine.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lockdown/fake_system_test.h"
#include "internal/lockdown/keyfile.h"
#include "internal/lockdown/listener.h"
#include "internal/lockdown/openings.h"

namespace qm::lockdown {
namespace {

using namespace std::chrono_literals;

class FakeHost : public Host {
 public:
  errors::Expected<Node> LoadNode() override {
    std::lock_guard l(mu_);
    return node;
  }
  Reach ReachNow() override {
    std::lock_guard l(mu_);
    return reach;
  }
  std::string PublicIP() override { return "198.51.100.20"; }
  std::optional<LockdownPrefs> LoadPrefs() override {
    std::lock_guard l(mu_);
    return prefs;
  }
  // Like the service: the settings in memory change even when writing the
  // file fails.
  errors::Expected<void> SavePrefs(const std::optional<LockdownPrefs>& p) override {
    std::lock_guard l(mu_);
    saves++;
    prefs = p;
    if (saveErr) return errors::Fail(*saveErr);
    return {};
  }
  void SetReportErr(std::optional<errors::Error> e) {
    std::lock_guard l(mu_);
    reportErr = std::move(e);
  }
  std::size_t Reports() {
    std::lock_guard l(mu_);
    return reports.size();
  }
  errors::Expected<void> ReportEmergency(const std::string& ip, const clock::Time& at) override {
    std::lock_guard l(mu_);
    reports.push_back(fmt::format("{} {}", ip, at.Format()));
    cv_.notify_all();
    if (reportErr) return errors::Fail(*reportErr);
    return {};
  }
  void WaitReports(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return reports.size() >= n; });
  }
  std::optional<LockdownPrefs> Prefs() {
    std::lock_guard l(mu_);
    return prefs;
  }

  Node node{.name = "srv", .domain = "example.qm", .ipv4 = "100.64.0.9"};
  Reach reach{.state = "Running", .selfUser = "ann", .peers = {{.online = true, .user = "ann"}}};
  std::optional<LockdownPrefs> prefs;
  int saves = 0;
  std::vector<std::string> reports;
  std::optional<errors::Error> reportErr;
  std::optional<errors::Error> saveErr;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Rig {
  files::TempDir dir;
  clock::FakeClock clk;
  FakeSystem sys;
  FakeHost host;
  logger::Recorder rec;
  std::unique_ptr<Machine> m = std::make_unique<Machine>(sys, host, clk, dir.path(), rec.logf());

  std::vector<std::string> allowOf(const std::optional<Config>& c) {
    std::vector<std::string> r;
    if (c) {
      for (const Port& p : c->Allow) r.push_back(p.String());
    }
    return r;
  }
  // A service restart: a new machine over the same host, system and files.
  void restart() {
    m.reset();
    m = std::make_unique<Machine>(sys, host, clk, dir.path(), rec.logf());
    m->Restore();
  }
};

TEST(MachineTest, RefusedBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::vector<std::string> allow;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not linux", [](Rig& r) { r.sys.preflightErr = ErrNotLinux; }, {}, "lockdown is for Linux servers"},
      {"bad allow", [](Rig&) {}, {"22", "ssh"}, "--allow \"ssh\": write ports like 25, 8443/tcp or 53/udp"},
      {"needs approval", [](Rig& r) { r.host.reach.state = "NeedsApproval"; }, {},
       "this machine isn't connected to Quillmere, so nobody could reach it once it's locked down. Connect it "
       "first (`quillmere up`)"},
      {"stopped", [](Rig& r) { r.host.reach.state = "Stopped"; }, {}, "this machine isn't connected"},
      {"peers offline", [](Rig& r) { r.host.reach.peers = {{.online = false, .user = "ann"}}; }, {},
       "none of your other devices is online, so nobody could reach this server over Quillmere once it's locked "
       "down. Connect the computer you'll SSH from first"},
      {"only another user's", [](Rig& r) { r.host.reach.peers = {{.online = true, .user = "bob"}}; }, {},
       "none of your other devices is online"},
      {"damaged key file",
       [](Rig& r) { std::ofstream(r.dir / "emergency.key") << R"({"key":"c2hvcnQ=","createdAt":"2024-01-01T00:00:00Z"})"; },
       {},
       "the emergency key file is damaged; make a new one with `sudo quillmere emergency rotate`"},
  };
  for (const Case& c : cases) {
    Rig r;
    c.setup(r);
    auto got = r.m->On(false, c.allow);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << ": " << got.error().message();
    EXPECT_TRUE(r.sys.applies.empty()) << c.name;
    EXPECT_EQ(r.host.saves, 0) << c.name;
  }
  // Any online peer counts when the node names no user.
  Rig r;
  r.host.reach = {.state = "Running", .peers = {{.online = true, .user = "bob"}}};
  EXPECT_TRUE(r.m->On(false, {}));
}

TEST(MachineTest, OnStartsTrialThatRollsBackByItself) {
  Rig r;
  r.sys.bridges = {"docker0"};
  const clock::Time t0 = r.clk.Now();
  auto res = r.m->On(false, {"25, 8443/TCP, 53/udp, 25"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->open, (std::vector<std::string>{"25/tcp", "8443/tcp", "53/udp"}));
  EXPECT_EQ(res->name, "srv");
  EXPECT_EQ(res->fqdn, "srv.example.qm");
  EXPECT_EQ(res->publicIp, "198.51.100.20");
  EXPECT_EQ(res->iface, "quillmere0");
  EXPECT_EQ(res->listenPort, 41642);
  EXPECT_EQ(res->sshPorts, (std::vector<int>{22}));
  EXPECT_EQ(res->deadline, t0.Add(5min));
  EXPECT_EQ(res->key.size(), 69u);
  auto key = ReadKeyFile(r.dir.path());
  ASSERT_TRUE(key && key->has_value());
  EXPECT_EQ(FormatKey(**key), res->key);

  auto p = r.host.Prefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(StateWord(p), "trial");
  EXPECT_EQ(p->allow, (std::vector<std::string>{"25/tcp", "8443/tcp", "53/udp"}));
  EXPECT_FALSE(p->prev);
  EXPECT_EQ(r.allowOf(r.sys.applied), p->allow);
  EXPECT_EQ(r.sys.applied->Bridges, (std::vector<std::string>{"docker0"}));
  ASSERT_TRUE(r.sys.scheduled);
  EXPECT_EQ(*r.sys.scheduled, "");  // no earlier lockdown: the rollback removes the table
  EXPECT_TRUE(r.rec.Contains(
      "lockdown: on (web false, allow [25, 8443/TCP, 53/udp, 25]); waiting 5m0s for it to be confirmed"));

  // A second turn-on shows no key.
  auto again = r.m->On(true, {"25"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, "");
  EXPECT_EQ(again->open, (std::vector<std::string>{"80/tcp", "443/tcp", "25/tcp"}));

  // Not a moment early; then off by itself.
  r.clk.Advance(5min - 1ns);
  r.m->WaitIdle();
  EXPECT_EQ(StateWord(r.host.Prefs()), "trial");
  EXPECT_TRUE(r.sys.applied);
  r.clk.Advance(1ns);
  r.m->WaitIdle();
  EXPECT_EQ(StateWord(r.host.Prefs()), "");
  EXPECT_FALSE(r.host.Prefs());
  EXPECT_FALSE(r.sys.applied);
  EXPECT_TRUE(r.rec.Contains("lockdown: not confirmed within 5m0s; undoing it"));
  EXPECT_TRUE(r.rec.Contains("lockdown: off"));
  EXPECT_TRUE(r.m->Deadline().IsZero());
}

// Scheduling the outside rollback can take seconds (a helper process starts
// on a loaded machine): the trial counts from when turning on is done.
TEST(MachineTest, TrialCountsFromWhenTurningOnIsDone) {
  Rig r;
  r.sys.onSchedule = [&] { r.clk.Advance(4min); };
  ASSERT_TRUE(r.m->On(false, {}));
  r.sys.onSchedule = nullptr;
  EXPECT_EQ(r.m->Deadline(), r.clk.Now().Add(5min));
  r.clk.Advance(2min);
  r.m->WaitIdle();
  EXPECT_EQ(StateWord(r.host.Prefs()), "trial");
  ASSERT_TRUE(r.m->Confirm());
  EXPECT_EQ(StateWord(r.host.Prefs()), "on");
}

TEST(MachineTest, ConfirmKeepsItAndNewTrialFallsBackToConfirmed) {
  Rig r;
  auto off = r.m->Confirm();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "lockdown isn't on: turn it on with `sudo quillmere lockdown on`");

  ASSERT_TRUE(r.m->On(false, {"25"}));
  ASSERT_TRUE(r.m->Confirm());
  ASSERT_TRUE(r.m->Confirm());
  EXPECT_EQ(StateWord(r.host.Prefs()), "on");
  EXPECT_FALSE(r.sys.scheduled);  // the outside rollback was cancelled
  auto lines = r.rec.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lockdown: confirmed"), 1);
  r.clk.Advance(10min);
  r.m->WaitIdle();
  EXPECT_EQ(StateWord(r.host.Prefs()), "on");  // the stale timer did nothing

  // Two trials on top: both fall back to the confirmed one, not the first trial.
  ASSERT_TRUE(r.m->On(false, {"26"}));
  ASSERT_TRUE(r.sys.scheduled);
  auto confirmedText = Ruleset(r.sys.applies.front());
  ASSERT_TRUE(confirmedText);
  EXPECT_EQ(*r.sys.scheduled, *confirmedText);
  r.clk.Advance(2min);
  ASSERT_TRUE(r.m->On(false, {"27"}));
  EXPECT_EQ(r.host.Prefs()->prev->allow, (std::vector<std::string>{"25/tcp"}));
  r.clk.Advance(5min);
  r.m->WaitIdle();
  auto p = r.host.Prefs();
  ASSERT_TRUE(p);
  EXPECT_EQ(StateWord(p), "on");
  EXPECT_EQ(p->allow, (std::vector<std::string>{"25/tcp"}));
  EXPECT_FALSE(p->prev);
  EXPECT_EQ(r.allowOf(r.sys.applied), (std::vector<std::string>{"25/tcp"}));
  EXPECT_TRUE(r.rec.Contains("lockdown: back to the lockdown confirmed before"));
}

TEST(MachineTest, FailedFallbackTurnsOff) {
  Rig r;
  ASSERT_TRUE(r.m->On(false, {"25"}));
  ASSERT_TRUE(r.m->Confirm());
  ASSERT_TRUE(r.m->On(false, {"26"}));
  r.sys.applyErr = errors::Errorf("nft: busy");
  r.clk.Advance(5min);
  r.m->WaitIdle();
  EXPECT_FALSE(r.host.Prefs());
  EXPECT_FALSE(r.sys.applied);
  EXPECT_TRUE(r.rec.Contains("lockdown: going back to the earlier lockdown failed (nft: busy); turning it off"));
}

TEST(MachineTest, FailuresAfterApplyUndoIt) {
  {
    Rig r;
    r.sys.ufwActive = true;
    r.sys.ufwErr = errors::Errorf("ufw: locked");
    auto got = r.m->On(false, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "ufw is on, and letting Quillmere's traffic through it failed: ufw: locked");
    EXPECT_FALSE(r.sys.applied);  // removed again
    EXPECT_FALSE(r.host.Prefs());
  }
  {
    // A confirmed lockdown stays in force when a later turn-on fails late.
    Rig r;
    ASSERT_TRUE(r.m->On(false, {"25"}));
    ASSERT_TRUE(r.m->Confirm());
    r.sys.ufwActive = true;
    r.sys.ufwErr = errors::Errorf("ufw: locked");
    ASSERT_FALSE(r.m->On(false, {"26"}));
    EXPECT_EQ(r.allowOf(r.sys.applied), (std::vector<std::string>{"25/tcp"}));
    EXPECT_EQ(StateWord(r.host.Prefs()), "on");
  }
}

TEST(MachineTest, FailedSaveUndoesTurningOnAndFailsTurningOff) {
  {
    // A first turn-on: table, ufw rule, key and trial all undone.
    Rig r;
    r.sys.ufwActive = true;
    r.host.saveErr = errors::Errorf("write prefs.json: no space left on device");
    auto got = r.m->On(false, {"25"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "saving the lockdown: write prefs.json: no space left on device");
    EXPECT_FALSE(r.sys.applied);
    EXPECT_EQ(r.sys.ufwDeleted, (std::vector<std::string>{"quillmere0"}));
    EXPECT_FALSE(std::filesystem::exists(r.dir / "emergency.key"));
    EXPECT_EQ(r.m->State(), Mode::off);
    EXPECT_TRUE(r.m->Deadline().IsZero());
    EXPECT_EQ(r.sys.listens, 0);
    EXPECT_EQ(r.clk.Timers(), 0);
    // Once saving works, the next turn-on makes a key and shows it.
    r.host.saveErr.reset();
    auto res = r.m->On(false, {"25"});
    ASSERT_TRUE(res);
    EXPECT_FALSE(res->key.empty());
  }
  {
    // Over a confirmed lockdown: it stays in force, in memory too.
    Rig r;
    ASSERT_TRUE(r.m->On(false, {"25"}));
    ASSERT_TRUE(r.m->Confirm());
    r.host.saveErr = errors::Errorf("disk full");
    ASSERT_FALSE(r.m->On(true, {"26"}));
    EXPECT_EQ(r.allowOf(r.sys.applied), (std::vector<std::string>{"25/tcp"}));
    EXPECT_EQ(r.m->State(), Mode::on);
    EXPECT_EQ(r.host.Prefs()->allow, (std::vector<std::string>{"25/tcp"}));
    EXPECT_TRUE(std::filesystem::exists(r.dir / "emergency.key"));  // made by the first turn-on

    // Turning off still removes the table, but says the setting was not
    // saved.
    auto off = r.m->Off();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(),
              "lockdown is off, but saving that failed, so it comes back when the service restarts: disk full");
    EXPECT_FALSE(r.sys.applied);
  }
}

TEST(MachineTest, OffRemovesEverything) {
  Rig r;
  r.sys.ufwActive = true;
  auto res = r.m->On(false, {});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->ufw);
  EXPECT_TRUE(r.host.Prefs()->ufw);
  ASSERT_TRUE(r.m->Off());
  EXPECT_FALSE(r.host.Prefs());
  EXPECT_FALSE(r.sys.applied);
  EXPECT_EQ(r.sys.ufwDeleted, (std::vector<std::string>{"quillmere0"}));
  EXPECT_EQ(r.sys.cleanups, 1);
  EXPECT_FALSE(r.sys.scheduled);

  r.sys.removeErr = errors::Errorf("nft: gone wrong");
  auto failed = r.m->Off();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(r.rec.Contains("lockdown: removing the table: nft: gone wrong"));
}

TEST(MachineTest, StatusShowsWhatTheRulesetAdmits) {
  Rig r;
  r.sys.listening = {{22, "tcp", "sshd"}, {443, "tcp", ""}, {53, "udp", ""}, {41642, "udp", ""},
                     {62201, "udp", "corvale"}, {8080, "tcp", ""}};
  auto reachable = [&] {
    std::map<std::string, bool> m;
    for (const OpenPort& p : r.m->Status().open) m[fmt::format("{}/{}", p.port, p.proto)] = p.reachable;
    return m;
  };
  EXPECT_EQ(reachable(), (std::map<std::string, bool>{{"22/tcp", true}, {"443/tcp", true}, {"53/udp", true},
                                                      {"41642/udp", true}, {"62201/udp", true}, {"8080/tcp", true}}));
  ASSERT_TRUE(r.m->On(true, {"53/udp"}));
  // SSH only for emergency sources; the knock port is open to everyone.
  EXPECT_EQ(reachable(), (std::map<std::string, bool>{{"22/tcp", false}, {"443/tcp", true}, {"53/udp", true},
                                                      {"41642/udp", true}, {"62201/udp", true}, {"8080/tcp", false}}));
  EXPECT_EQ(r.m->OpenAndSSH()->first,
            (std::vector<std::string>{"80/tcp", "443/tcp", "53/udp", "41642/udp", "62201/udp"}));
}

TEST(MachineTest, RestoreAtStart) {
  {
    // A restart during a trial without an earlier lockdown: off, table gone.
    Rig r;
    ASSERT_TRUE(r.m->On(false, {"25"}));
    r.restart();
    EXPECT_FALSE(r.host.Prefs());
    EXPECT_FALSE(r.sys.applied);
    EXPECT_TRUE(r.rec.Contains("lockdown: it wasn't confirmed before the service restarted; undoing it"));
  }
  {
    // A confirmed lockdown is loaded again, with its openings.
    Rig r;
    ASSERT_TRUE(r.m->On(false, {"25"}));
    ASSERT_TRUE(r.m->Confirm());
    ASSERT_TRUE(recordOpen(r.dir.path(), "203.0.113.7", r.clk.Now(), r.clk.Now().Add(15min), true));
    r.sys.applied.reset();  // a reboot emptied the firewall
    r.clk.Advance(1min);
    r.restart();
    EXPECT_EQ(r.allowOf(r.sys.applied), (std::vector<std::string>{"25/tcp"}));
    ASSERT_EQ(r.sys.opens.size(), 1u);
    EXPECT_EQ(r.sys.opens[0].length, 14min);
    EXPECT_TRUE(r.rec.Contains("lockdown: reapplied"));
  }
  {
    // Off, with a table left behind: removed.
    Rig r;
    r.sys.applied = Config{};
    r.m->Restore();
    EXPECT_FALSE(r.sys.applied);
  }
}

TEST(MachineTest, KnockListenerOpensRecordsAndReports) {
  Rig r;
  auto res = r.m->On(false, {});
  ASSERT_TRUE(res);
  auto key = ParseKey(res->key);
  ASSERT_TRUE(key);
  r.sys.WaitListening();
  const netaddr::Addr home = netaddr::Addr::V4(203, 0, 113, 7);

  // Not in the first 3 minutes of the listener.
  auto early = MakeKnock(*key, r.clk.Now(), home);
  r.sys.Deliver(*early, home);
  EXPECT_TRUE(r.sys.opens.empty());
  EXPECT_TRUE(r.rec.Contains("knocks aren't taken in the first 3 minutes"));

  r.clk.Advance(kStartDelay);
  ASSERT_TRUE(r.m->Confirm());
  const clock::Time at = r.clk.Now();
  auto k = MakeKnock(*key, at, home);
  r.sys.Deliver(*k, home.Map());
  ASSERT_EQ(r.sys.opens.size(), 1u);
  EXPECT_EQ(r.sys.opens[0].length, 15min);
  EXPECT_TRUE(r.rec.Contains("lockdown: emergency key used: SSH (port [22]) is open for 203.0.113.7 for 15m0s"));
  auto recs = readOpens(r.dir.path(), r.clk.Now(), false);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ip, "203.0.113.7");
  EXPECT_TRUE(recs[0].reported);
  EXPECT_EQ(recs[0].until, at.Add(15min));
  r.host.WaitReports(1);
  EXPECT_EQ(r.host.reports[0], "203.0.113.7 " + at.Format());

  // A rotated key: the same listener, the old key refused, the new one taken.
  auto rotated = r.m->Rotate();
  ASSERT_TRUE(rotated);
  auto next = ParseKey(rotated->key);
  ASSERT_TRUE(next);
  EXPECT_EQ(rotated->fqdn, "srv.example.qm");
  r.sys.Deliver(*MakeKnock(*key, r.clk.Now(), home), home);
  EXPECT_EQ(r.sys.opens.size(), 1u);
  r.sys.Deliver(*MakeKnock(*next, r.clk.Now(), home), home);
  EXPECT_EQ(r.sys.opens.size(), 2u);
  EXPECT_EQ(r.sys.listens, 1);

  ASSERT_TRUE(r.m->Off());
  r.sys.WaitListening(false);
}

TEST(MachineTest, UndeliveredReportsKeptUpTo100) {
  Rig r;
  std::string pending = "[";
  for (int i = 0; i < 100; i++) {
    pending += fmt::format(R"({}{{"ip":"192.0.2.{}","at":"{}"}})", i ? "," : "", i,
                           clock::Time::Unix(1600000000 + i).Format());
  }
  pending += "]";
  std::ofstream(r.dir / "emergency-reports.json") << pending;
  r.host.reportErr = errors::Errorf("coordinator: down (HTTP 503)");
  auto res = r.m->On(false, {});
  ASSERT_TRUE(res);
  r.sys.WaitListening();
  r.clk.Advance(kStartDelay);
  const netaddr::Addr home = netaddr::Addr::V4(203, 0, 113, 7);
  r.sys.Deliver(*MakeKnock(*ParseKey(res->key), r.clk.Now(), home), home);
  ASSERT_TRUE(r.rec.WaitFor("couldn't tell the coordinator about the emergency key's use; will retry", 10s));
  std::ifstream in(r.dir / "emergency-reports.json");
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body.find("192.0.2.0\""), std::string::npos) << "the oldest was kept";
  EXPECT_NE(body.find(R"("ip":"192.0.2.1")"), std::string::npos);
  EXPECT_TRUE(body.ends_with(fmt::format(R"({{"ip":"203.0.113.7","at":"{}"}}])", r.clk.Now().Format()))) << body;
  struct stat st{};
  ASSERT_EQ(::stat((r.dir / "emergency-reports.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MachineTest, FlushResendsAtMostOnceAMinute) {
  Rig r;
  const std::string path = r.dir / "emergency-reports.json";
  std::ofstream(path) << R"([{"ip":"192.0.2.1","at":"2024-01-01T00:00:00Z"},{"ip":"192.0.2.2","at":"2024-01-01T00:01:00Z"}])";
  r.host.SetReportErr(errors::Errorf("coordinator: down (HTTP 503)"));
  r.m->FlushReports();
  EXPECT_EQ(r.host.Reports(), 2u);
  EXPECT_TRUE(std::filesystem::exists(path));
  r.host.SetReportErr(std::nullopt);
  r.clk.Advance(59s);
  r.m->FlushReports();
  EXPECT_EQ(r.host.Reports(), 2u);  // too soon
  r.clk.Advance(1s);
  r.m->FlushReports();
  EXPECT_EQ(r.host.Reports(), 4u);
  EXPECT_EQ(r.host.reports[3], "192.0.2.2 2024-01-01T00:01:00Z");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(MachineTest, UpkeepTakesOverOpeningsAndWaitsToRebuild) {
  Rig r;
  r.sys.bridges = {"docker0"};
  ASSERT_TRUE(r.m->On(false, {}));
  ASSERT_TRUE(r.m->Confirm());
  // An opening another process made and did not report.
  const clock::Time at = r.clk.Now();
  ASSERT_TRUE(recordOpen(r.dir.path(), "198.51.100.4", at, at.Add(15min), false));
  r.sys.bridges = {"docker0", "virbr0"};
  r.sys.ufwActive = true;
  r.m->Maintain();
  r.host.WaitReports(1);
  EXPECT_EQ(r.host.reports[0], "198.51.100.4 " + at.Format());
  auto recs = readOpens(r.dir.path(), r.clk.Now(), false);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].reported);
  EXPECT_TRUE(r.rec.Contains("lockdown: ufw is on: let Quillmere's traffic through it again"));
  EXPECT_TRUE(r.host.Prefs()->ufw);
  // The new bridge waits while the opening may run.
  EXPECT_EQ(r.sys.applied->Bridges, (std::vector<std::string>{"docker0"}));

  r.clk.Advance(15min);  // the opening's last instant
  r.sys.ufwAdds = false;
  r.m->Maintain();
  EXPECT_EQ(r.sys.applied->Bridges, (std::vector<std::string>{"docker0"}));
  r.clk.Advance(1ns);
  r.m->Maintain();
  EXPECT_EQ(r.sys.applied->Bridges, (std::vector<std::string>{"docker0", "virbr0"}));
  EXPECT_TRUE(r.rec.Contains("lockdown: container and VM bridges now [docker0 virbr0]"));
  EXPECT_TRUE(readOpens(r.dir.path(), r.clk.Now(), false).empty());  // ended and reported: deleted
  EXPECT_EQ(r.host.Reports(), 1u);
}

}  // namespace
}  // namespace qm::lockdown

namespace qm::lockdown {
namespace {

void writeRescue(const std::string& dir, const clock::Time& at, bool listening, const clock::Time& readyAt) {
  rescueStatus st{.pid = 1, .updatedAt = at, .listening = listening, .readyAt = readyAt};
  ASSERT_TRUE(files::WriteFileAtomic(dir + "/rescue.json", *jsonx::Marshal(st)));
}

// Another process holds the knock port: the service tries again, doubling
// its wait up to the cap, logs the reason once, and listens once the port
// is free.
TEST(MachineTest, KnockListenerTriesAgainUntilItHasThePort) {
  Rig r;
  const errors::Error inUse = errors::Errorf("listen on UDP port 62201: address already in use");
  r.sys.SetListenErr(inUse);
  ASSERT_TRUE(r.m->On(false, {}));
  ASSERT_TRUE(r.m->Confirm());
  int tries = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 10s, 10s}) {
    r.sys.WaitListens(tries);
    r.clk.WaitForWaiters(1);
    r.clk.Advance(wait - 1ns);
    EXPECT_EQ(r.sys.Listens(), tries) << wait.count();
    r.clk.Advance(1ns);
    tries++;
  }
  r.sys.WaitListens(tries);
  auto lines = r.rec.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("can't listen") != std::string::npos; }),
            1);
  EXPECT_TRUE(r.rec.Contains(
      "lockdown: can't listen for the emergency key: listen on UDP port 62201: address already in use; trying again "
      "in 1s"));
  r.sys.SetListenErr(std::nullopt);
  r.clk.WaitForWaiters(1);
  r.clk.Advance(kListenRetryMax);
  r.sys.WaitListening();
  EXPECT_TRUE(r.rec.Contains("lockdown: listening for the emergency key again"));
}

TEST(MachineTest, KnockPortHandedToAndFromTheRescueProcess) {
  Rig r;
  ASSERT_TRUE(r.m->On(false, {}));
  ASSERT_TRUE(r.m->Confirm());
  r.sys.WaitListening();

  // A rescue process that is not ready yet leaves the service listening.
  writeRescue(r.dir.path(), r.clk.Now(), true, r.clk.Now().Add(1s));
  r.m->Maintain();
  EXPECT_FALSE(r.rec.Contains("lockdown: the rescue process listens"));

  writeRescue(r.dir.path(), r.clk.Now(), true, r.clk.Now());
  r.m->Maintain();
  r.sys.WaitListening(false);
  EXPECT_TRUE(r.rec.Contains("lockdown: the rescue process listens for the emergency key now"));
  // A restart while the rescue process listens starts no listener of its own.
  r.restart();
  r.m->Maintain();
  EXPECT_EQ(r.sys.listens, 1);

  // Silent for a minute: the service takes the port back.
  r.clk.Advance(kRescueFresh);
  r.m->Maintain();
  r.sys.WaitListening();
  EXPECT_TRUE(
      r.rec.Contains("lockdown: the rescue process isn't listening; listening for the emergency key here"));
  EXPECT_EQ(r.sys.listens, 2);
}

}  // namespace
}  // namespace qm::lockdown
