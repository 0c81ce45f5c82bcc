#include "internal/daemon/updater.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/daemon/fakeservice_test.h"
#include "internal/daemon/server.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/jsonx.h"
#include "testing/releaseserver/server.h"
#include "testing/wait/wait.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;

const std::string kPackage = "corvale_0.9.0_amd64.deb";

// A scripted runner that also lets the test look at the updater while a
// command runs.
struct WatchedRunner final : command::Runner {
  command::FakeRunner fake;
  std::function<void()> during;
  errors::Expected<command::Output> Run(const task::Context& ctx, const std::vector<std::string>& argv,
                                        const command::Options& opts) override {
    if (during) during();
    return fake.Run(ctx, argv, opts);
  }
  // The installer's runs (the dependency check left out).
  std::vector<std::string> Lines() const {
    auto all = fake.Lines();
    std::erase_if(all, [](const std::string& l) { return l.starts_with("apt-get "); });
    return all;
  }
  void SetDefault(command::FakeRunner::Answer a) { fake.SetDefault(std::move(a)); }
};

struct UpdaterFixture {
  std::unique_ptr<releasetest::Server> srv = releasetest::Server::Start().value();
  files::TempDir dir;
  clock::FakeClock clk;
  logger::Recorder log;
  std::shared_ptr<WatchedRunner> runner = std::make_shared<WatchedRunner>();
  std::unique_ptr<Updater> u;
  update::Platform platform = update::Linux(false);

  explicit UpdaterFixture(std::optional<std::string> key = std::nullopt, std::string version = "0.9.0",
                          bool underSystemd = false)
      : platform(update::Linux(underSystemd)) {
    runner->fake.OnPrefix({"apt-get"}, {.out = "Inst corvale (0.9.0 local-deb [amd64])\n"});
    srv->Publish({.version = version, .name = kPackage, .package = "package bytes " + version});
    auto channel = std::make_shared<update::Channel>(update::Config{
        .releaseKey = key.value_or(srv->Key().PublicBase64()), .platform = platform, .runner = runner});
    u = std::make_unique<Updater>(UpdaterConfig{.stateDir = dir.path(),
                                                .logf = log.logf(),
                                                .serverURL = [this] { return srv->URL() + "/"; },
                                                .channel = channel,
                                                .clk = &clk});
  }
  std::string packagePath() const { return dir / ("update/" + kPackage); }
  std::string installLine() const {
    std::string line;
    for (const auto& a : platform.installer(packagePath())) line += (line.empty() ? "" : " ") + a;
    return line;
  }
};

TEST(UpdaterTest, InstallsOnlyReleasesSignedWithTheConfiguredKey) {
  UpdaterFixture good;
  UpdateStatus during;
  good.runner->during = [&] {
    during = good.u->Status();
    EXPECT_TRUE(good.u->ApplyUpdate(task::Context())) << "one under way: returns at once";
    EXPECT_EQ(good.u->CheckUpdate(task::Context()).state, "installing") << "no check while installing";
  };
  ASSERT_TRUE(good.u->ApplyUpdate(task::Context()));
  EXPECT_EQ(good.runner->Lines(), std::vector<std::string>{good.installLine()});
  EXPECT_EQ(files::ReadFile(good.packagePath()).value(), "package bytes 0.9.0");
  EXPECT_EQ(during.state, "installing");
  EXPECT_EQ(during.current, "0.8.23");
  EXPECT_TRUE(good.log.Contains("update: installing 0.9.0"));
  EXPECT_TRUE(good.log.Contains("update: installed 0.9.0"));
  EXPECT_EQ(good.u->Status().state, "") << "the installer ended";

  UpdaterFixture other(releasetest::SigningKey::Generate().PublicBase64());
  auto r = other.u->ApplyUpdate(task::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the release isn't signed by the release key");
  EXPECT_TRUE(other.runner->Lines().empty());
  EXPECT_EQ(other.srv->Downloads(), 0);
  UpdateStatus s = other.u->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "the release isn't signed by the release key");
  EXPECT_TRUE(other.log.Contains("update: the release isn't signed by the release key"));

  UpdaterFixture none("");
  EXPECT_EQ(none.u->CheckUpdate(task::Context()).error, "this build can't update itself (no release key)");
}

TEST(UpdaterTest, ChecksumMismatchAndOlderReleases) {
  UpdaterFixture f;
  f.srv->Publish({.version = "0.9.0", .name = kPackage, .package = "tampered", .sha256 = releasetest::SHA256Hex("x")});
  ASSERT_FALSE(f.u->ApplyUpdate(task::Context()));
  UpdateStatus s = f.u->Status();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, kPackage + " doesn't match the release (checksum)");
  EXPECT_FALSE(files::ReadFile(f.packagePath()).value()) << "removed";
  EXPECT_TRUE(f.runner->Lines().empty());

  // A check clears the error; a release that is not newer installs nothing.
  f.srv->Publish({.version = "v0.8.23", .name = kPackage, .package = "same"});
  s = f.u->CheckUpdate(task::Context());
  EXPECT_EQ(s, (UpdateStatus{.current = "0.8.23", .latest = "v0.8.23", .available = false}));
  ASSERT_TRUE(f.u->ApplyUpdate(task::Context()));
  EXPECT_EQ(f.u->Status(), (UpdateStatus{.current = "0.8.23", .latest = "v0.8.23", .available = false}));
  EXPECT_TRUE(f.runner->Lines().empty());
}

// Runs the loop on the fake clock; each step waits until the loop sleeps,
// then moves the clock.
struct LoopFixture : UpdaterFixture {
  std::pair<task::Context, task::CancelFunc> ctx = [this] {
    auto w = task::WithCancel(task::WithClock(task::Context(), clk));
    return std::pair{w.ctx, w.cancel};
  }();
  task::Group g;
  LoopFixture() {
    g.Go([this](const task::Context&) { u->Loop(ctx.first); });
  }
  ~LoopFixture() {
    ctx.second();
    g.Stop();
  }
  void step(std::chrono::nanoseconds d) {
    ASSERT_TRUE(clk.WaitForWaiters(1));
    clk.Advance(d);
  }
  std::size_t installs() {
    EXPECT_TRUE(clk.WaitForWaiters(1));  // the tick has ended
    return runner->Lines().size();
  }
};

TEST(UpdaterTest, LoopChecksHourlyAndInstallsOnlyWhenTheWorkspaceAsks) {
  LoopFixture f;
  f.u->SetFeatures({"auto-update"});
  EXPECT_TRUE(f.u->Status().autoInstall) << "follows the features before any check";
  f.u->SetFeatures({});
  f.step(59s);
  EXPECT_TRUE(f.u->Status().latest.empty()) << "no check before 60 s";
  f.step(1s);
  EXPECT_EQ(f.installs(), 0u);
  EXPECT_TRUE(f.u->Status().available);
  EXPECT_EQ(f.srv->Downloads(), 0) << "checked, but never installs on its own";
  for (int i = 0; i < 3; ++i) f.step(30s);
  EXPECT_EQ(f.installs(), 0u);

  // Auto-update installs at the first tick 30 s after the last remote session.
  f.u->SetFeatures({"auto-update"});
  f.step(15s);
  f.u->noteRemoteSession();
  f.clk.Advance(15s);
  EXPECT_EQ(f.installs(), 0u) << "a remote session 15 s ago";
  f.step(30s);
  EXPECT_EQ(f.installs(), 1u);
  EXPECT_EQ(f.runner->Lines().back(), f.installLine());
}

TEST(UpdaterTest, FailedInstallWaitsAnHour) {
  LoopFixture f;
  f.runner->SetDefault({.exitCode = 1});
  f.u->SetFeatures({"update-now"});
  f.step(60s);
  EXPECT_EQ(f.installs(), 1u);
  EXPECT_EQ(f.u->Status().state, "error");
  for (int i = 1; i < 120; ++i) {
    f.step(30s);
    ASSERT_EQ(f.installs(), 1u) << "tick " << i;
  }
  f.step(30s);  // an hour after the attempt
  EXPECT_EQ(f.installs(), 2u);
}

// The installer runs to its end (under systemd through `systemd-run
// --wait`); when it fails the record leaves "installing" with its error, and
// checks and installs go on.
TEST(UpdaterTest, FailedInstallerEndsTheAttempt) {
  for (bool underSystemd : {true, false}) {
    SCOPED_TRACE(underSystemd ? "systemd" : "direct");
    UpdaterFixture f(std::nullopt, "0.9.0", underSystemd);
    EXPECT_TRUE(f.installLine().find("--wait") != std::string::npos || !underSystemd) << f.installLine();
    f.runner->SetDefault({.out = "dpkg: dependency problems prevent configuration of corvale", .exitCode = 1});
    auto r = f.u->ApplyUpdate(task::Context());
    ASSERT_FALSE(r);
    UpdateStatus s = f.u->Status();
    EXPECT_EQ(s.state, "error");
    EXPECT_NE(s.error.find("exit status 1"), std::string::npos) << s.error;
    EXPECT_TRUE(f.log.Contains("update: " + f.installLine()));

    // The next check fetches again and clears the error; the next install
    // runs the installer again.
    f.runner->SetDefault({});
    f.srv->Publish({.version = "0.9.1", .name = kPackage, .package = "package bytes 0.9.1"});
    s = f.u->CheckUpdate(task::Context());
    EXPECT_EQ(s, (UpdateStatus{.current = "0.8.23", .latest = "0.9.1", .available = true}));
    ASSERT_TRUE(f.u->ApplyUpdate(task::Context()));
    EXPECT_EQ(f.runner->Lines().size(), 2u);
  }
}

TEST(UpdaterTest, LocalRoutes) {
  UpdaterFixture f;
  FakeService svc;
  LocalAPI api(svc, "tok", "", logger::Logf(), PlatformAppCheck(),
               {[&f](Routes& r) { UpdateRoutes(r, *f.u); }});
  auto call = [&](std::string method) {
    netio::Request req;
    req.method = method;
    req.target = "/localapi/v0/update";
    req.remoteAddr = "127.0.0.1:50000";
    req.localAddr = "127.0.0.1:41113";
    req.headers = {{"Host", "127.0.0.1:41113"}, {"X-Corvale-Token", "tok"}};
    return api.Handle(task::Context(), req);
  };
  auto got = call("GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"current":"0.8.23","latest":"0.9.0","available":true})"
                      "\n");
  got = call("POST");
  EXPECT_EQ(got.status, 202);
  EXPECT_EQ(got.body, R"({"current":"0.8.23","latest":"0.9.0","available":true})"
                      "\n");
  EXPECT_TRUE(testwait::Eventually([&] { return !f.runner->Lines().empty(); }));
  EXPECT_EQ(f.runner->Lines(), std::vector<std::string>{f.installLine()});

  // Without an updater both routes are there, as absent ones.
  Routes without;
  AbsentRoutes(without);
  EXPECT_EQ(std::ranges::count_if(without.All(), [](const Route& r) { return r.path == "update"; }), 2);
}

}  // namespace
}  // namespace qm::daemon
