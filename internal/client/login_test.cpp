#include "internal/client/login.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/mapcache.h"
#include "testing/coordserver/server.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("qm-login-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()))
              .string();
    fs::remove_all(dir);
    coordtest::Options o;
    o.hold = 0ms;  // answers every login wait at once
    o.authKeys = {"key-1"};
    server = std::move(*coordtest::Server::Start(o));
    opts.StateDir = dir;
    opts.Logf = log.logf();
    env = runEnv{};
    env.localNets = [] { return std::vector<netaddr::Prefix>{}; };
    env.loginPause = 200ms;
    env.loginRetry = 100ms;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs Login in a thread; the page URL arrives through the callback.
  std::thread login(errors::Expected<State>& out, std::string& url, const task::Context& ctx = task::Context()) {
    return std::thread([&, ctx] {
      out = Login(ctx, opts, server->URL(), "desk", [&](const std::string& u) { url = u; }, env);
    });
  }
  std::string loginID() {
    std::string id;
    (void)testwait::Eventually([&] {
      auto l = server->Logins();
      if (!l.empty()) id = l[0].id;
      return !id.empty();
    });
    return id;
  }

  std::string dir;
  std::unique_ptr<coordtest::Server> server;
  logger::Recorder log;
  Options opts;
  runEnv env;
};

TEST_F(LoginTest, BrowserLoginWaitsWithoutSpinningAndSavesTheState) {
  ASSERT_TRUE(saveMapCache(dir, clock::Time::Unix(1), State{}, mapResponse{}).has_value());
  clock::FakeClock clk;
  auto c = task::WithCancel(task::WithClock(task::Context(), clk));
  errors::Expected<State> out = errors::Fail("not yet");
  std::string url;
  auto t = login(out, url, c.ctx);
  // A failed assertion ends the login before the test returns.
  struct joinOnExit {
    task::CancelFunc cancel;
    std::thread& t;
    ~joinOnExit() {
      cancel();
      if (t.joinable()) t.join();
    }
  } guard{c.cancel, t};
  std::string id = loginID();
  ASSERT_FALSE(id.empty());
  // The server answers each wait at once; the client paces its calls on its
  // context's clock: the next wait begins one pause after the last began,
  // not a nanosecond before.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clk.WaitForWaiters(1));
    ASSERT_EQ(server->stats().loginWaits, n);
    clk.Advance(env.loginPause - 1ns);
    ASSERT_EQ(clk.Waiters(), 1u);
    clk.Advance(1ns);
  }
  ASSERT_TRUE(clk.WaitForWaiters(1));
  auto waits = server->stats().loginWaits;
  EXPECT_GE(waits, 2u);
  EXPECT_LE(waits, 7u);
  EXPECT_EQ(waits, 4u);
  ASSERT_TRUE(server->ApproveLogin(id).has_value());
  clk.Advance(env.loginPause);
  t.join();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(url, server->URL() + "/login/" + id);
  EXPECT_EQ(out->name, "desk");
  EXPECT_EQ(LoadState(dir).value, *out);
  EXPECT_FALSE(out->discoKey.key.IsZero());
  EXPECT_EQ(out->interface, "quillmere0");
  EXPECT_EQ(out->listenPort, 41642);
  EXPECT_FALSE(fs::exists(dir + "/lastmap.json"));
  EXPECT_TRUE(log.Contains("generated a new WireGuard key pair"));
  EXPECT_TRUE(log.Contains("logged in as desk (100.64.0.1, desk.mesh.test)"));
}

TEST_F(LoginTest, LoginEndsOnExpiryOrCancellationAndRetriesOtherFailures) {
  errors::Expected<State> out = errors::Fail("not yet");
  std::string url;
  auto t = login(out, url);
  std::string id = loginID();
  server->Fail(500, 1);
  // The link expires only once the failed wait has been logged: the first
  // wait may have passed the server's failure switch before it was set.
  ASSERT_TRUE(log.WaitFor("waiting for approval: coordinator: failing on purpose (500) (HTTP 500) (retrying)", 5s));
  ASSERT_TRUE(server->ExpireLogin(id).has_value());
  t.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "login link expired before it was approved; start again");

  auto c = task::WithCancel(task::Context());
  auto t2 = login(out, url, c.ctx);
  ASSERT_FALSE(loginID().empty());
  c.cancel();
  t2.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(task::Canceled));

  server->Suspend();
  auto r = Login(task::Context(), opts, server->URL(), "desk", nullptr, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("start login: ")) << r.error().message();
}

TEST_F(LoginTest, RegisterNeedsAKeyAndKeepsSavedSettings) {
  auto r = Register(task::Context(), opts, {.ServerURL = server->URL()}, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "an auth key is required");
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(Register(task::Context(), opts,
                       {.ServerURL = server->URL(), .AuthKey = "key-1", .Hostname = "a", .ListenPort = 5000}, env)
                  .has_value());
  // Port 0 keeps the saved port; a new key pair is made only once.
  State first = LoadState(dir).value;
  ASSERT_TRUE(Register(task::Context(), opts, {.AuthKey = "key-1", .Hostname = "a"}, env).has_value());
  State again = LoadState(dir).value;
  EXPECT_EQ(again.listenPort, 5000);
  EXPECT_EQ(again.privateKey, first.privateKey);
  EXPECT_EQ(again.serverUrl, server->URL());
  EXPECT_EQ(again.nodeId, first.nodeId);  // the same machine joined again

  auto bad = Register(task::Context(), opts, {.AuthKey = "wrong"}, env);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "register: coordinator: invalid auth key (HTTP 401)");
}

TEST_F(LoginTest, JoiningNeedsACoordinationServer) {
  if (!defaultServerURL().empty()) GTEST_SKIP() << "this build has a default server: " << defaultServerURL();
  // Nothing names a server: refused at once, before any request.
  for (const auto& join : {JoinConfig{.AuthKey = "key-1"}, JoinConfig{}}) {
    auto r = Up(task::Context(), opts, join, env);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNoServer)) << r.error().message();
    EXPECT_EQ(r.error().message(),
              "no coordination server: give its URL with --server (or $CORVALE_SERVER)");
  }
  EXPECT_EQ(server->stats().registrations, 0u);
  EXPECT_TRUE(server->Logins().empty());
  // A saved one serves.
  ASSERT_TRUE(Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "key-1"}, env).has_value());
  ASSERT_TRUE(Register(task::Context(), opts, {.AuthKey = "key-1"}, env).has_value());
}

TEST_F(LoginTest, RegistrationNamesThisOperatingSystem) {
  ASSERT_TRUE(Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "key-1"}, env).has_value());
  auto node = server->Node(LoadState(dir).value.nodeId);
  ASSERT_TRUE(node.has_value());
#if defined(__APPLE__)
  EXPECT_EQ(node->peer.os, "macos");
#elif defined(__linux__)
  EXPECT_EQ(node->peer.os, "linux");
#endif
}

TEST_F(LoginTest, DamagedDiscoKeyIsReplacedAndSaved) {
  fs::create_directories(dir);
  std::ofstream(dir + "/state.json") << R"({"serverUrl": "https://coord.test", "discoKey": "not a key"})";
  auto loaded = LoadState(dir);
  ASSERT_FALSE(loaded.error.has_value()) << loaded.error->message();
  State st = loaded.value;
  EXPECT_TRUE(st.discoKey.key.IsZero());
  auto k = ensureDiscoKey(dir, st);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(LoadState(dir).value.discoKey.key, *k);
  EXPECT_EQ(LoadState(dir).value.serverUrl, "https://coord.test");
  auto again = ensureDiscoKey(dir, st);
  EXPECT_EQ(again->String(), k->String());
}

TEST_F(LoginTest, LogoutTellsTheCoordinatorAndSignsOutLocally) {
  EXPECT_TRUE(Logout(opts).has_value());  // no state: nothing to do
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(Register(task::Context(), opts, {.ServerURL = server->URL(), .AuthKey = "key-1"}, env).has_value());
  State st = LoadState(dir).value;
  ASSERT_TRUE(writeFileAtomic(dir + "/status.json", "{}").has_value());
  ASSERT_TRUE(saveMapCache(dir, clock::Time::Unix(1), st, mapResponse{}).has_value());
  ASSERT_TRUE(Logout(opts).has_value());
  EXPECT_EQ(server->stats().logouts, 1u);
  EXPECT_TRUE(LoadState(dir).value.nodeToken.empty());
  EXPECT_EQ(LoadState(dir).value.nodeId, st.nodeId);
  EXPECT_FALSE(fs::exists(dir + "/status.json"));
  EXPECT_FALSE(fs::exists(dir + "/lastmap.json"));

  // A coordinator that cannot be told: still signed out.
  st.serverUrl = "http://127.0.0.1:1";
  ASSERT_TRUE(SaveState(dir, st).has_value());
  ASSERT_TRUE(Logout(opts).has_value());
  EXPECT_TRUE(log.Contains("couldn't tell the coordinator about the sign-out: "));
  EXPECT_TRUE(LoadState(dir).value.nodeToken.empty());
}

TEST_F(LoginTest, DownRemovesOnlyTheConfigOnlyFile) {
  State st{.interface = "wg7"};
  ASSERT_TRUE(SaveState(dir, st).has_value());
  auto r = Down(opts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), DownInProcessText());
  opts.ConfigOnly = true;
  EXPECT_TRUE(Down(opts).has_value());  // no file: fine
  ASSERT_TRUE(writeFileAtomic(dir + "/wg7.conf", "[Interface]\n").has_value());
  EXPECT_TRUE(Down(opts).has_value());
  EXPECT_FALSE(fs::exists(dir + "/wg7.conf"));
}

TEST_F(LoginTest, UpWithoutAKeyLogsTheLoginPageThenRuns) {
  std::thread approve([&] {
    std::string id = loginID();
    if (!id.empty()) (void)server->ApproveLogin(id);
  });
  // Run then fails to build its tunnel, which ends it.
  env.newTunnel = [](const task::Context&, const Options&, const State&, const disco::Key&, tunnelKind) -> errors::Expected<std::shared_ptr<tunnel>> {
    return errors::Fail("no packet engine in this build");
  };
  auto r = Up(task::Context(), opts, {.ServerURL = server->URL(), .Hostname = "desk"}, env);
  approve.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "start tunnel (needs root/administrator): no packet engine in this build");
  auto lines = log.Lines();
  auto page = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("To add this machine to your corvale, open:\n\n\t"); });
  ASSERT_NE(page, lines.end());
  EXPECT_TRUE(page->find(server->URL() + "/login/") != std::string::npos);
  EXPECT_FALSE(LoadState(dir).value.nodeToken.empty());
}

}  // namespace
}  // namespace qm::client
