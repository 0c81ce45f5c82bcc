#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/node_test.h"
#include "internal/client/engine/engine.h"
#include "internal/client/login.h"
#include "internal/client/records/state.h"
#include "internal/daemon/fakeservice_test.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;
using clock::Time;

// A service whose status documents the test scripts: each GET status takes
// the next one, and the last one stays.
class ScriptedService : public daemon::FakeService {
 public:
  std::mutex mu;
  std::deque<daemon::Snapshot> script;
  int polls = 0;

  daemon::Snapshot Status() override {
    std::lock_guard lock(mu);
    ++polls;
    daemon::Snapshot s = script.front();
    if (script.size() > 1) script.pop_front();
    return s;
  }
};

daemon::Snapshot snap(std::string_view state, std::string error = {}) {
  daemon::Snapshot s;
  s.backendState = state;
  s.error = std::move(error);
  s.serverUrl = "https://ctl.test";
  if (state != daemon::kNeedsLogin && state != daemon::kLoggingIn) {
    s.self = daemon::SelfView{.name = "laptop", .fqdn = "laptop.mesh.test", .ipv4 = "100.64.0.5"};
  }
  return s;
}

struct ServiceFixture {
  files::TempDir dir;
  ScriptedService svc;
  daemon::Running api;
  ServiceFixture(std::vector<daemon::Snapshot> script) {
    svc.script.assign(script.begin(), script.end());
    api = daemon::serve(svc, dir / "localapi.token");
  }
  ~ServiceFixture() {
    api.cancel();
    (void)api.done.get();
  }
  Outcome run(const std::vector<std::string>& args, const clock::Clock& clk = clock::System()) {
    return runCmd(args, api.addr, dir / "localapi.token", clk);
  }
};

TEST(NodeCommandsTest, UpThroughTheService) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<daemon::Snapshot> script;
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"browser login, approval, connected",
       {"up"},
       {snap("NeedsLogin"), snap("LoggingIn"), snap("NeedsApproval"), snap("NeedsApproval"), snap("Running")},
       0,
       "\nTo add this machine to your corvale, open:\n\n\thttps://ctl.example/a/xyz\n\nWaiting for approval...\n"
       "Logged in. An admin needs to approve this machine in the dashboard...\nConnected as laptop (100.64.0.5).\n",
       "",
       {"login "}},
      {"a login that ends without an error",
       {"up", "--server", "https://other.test"},
       {snap("NeedsLogin"), snap("LoggingIn"), snap("NeedsLogin")},
       1,
       "\nTo add this machine to your corvale, open:\n\n\thttps://ctl.example/a/xyz\n\nWaiting for approval...\n",
       "quillmere: login cancelled\n",
       {"login https://other.test"}},
      {"already logged in: connect",
       {"up"},
       {snap("Stopped"), snap("Starting"), snap("Running")},
       0,
       "Connected as laptop (100.64.0.5).\n",
       "",
       {"up"}},
      {"auth key with the host name",
       {"up", "--auth-key", "tskey-1", "--hostname", "box"},
       {snap("NeedsLogin"), snap("Starting"), snap("NeedsApproval"), snap("NeedsApproval"), snap("Running")},
       0,
       "Joined. An admin needs to approve this machine in the dashboard; it connects as soon as they do.\n"
       "Connected as laptop (100.64.0.5).\n",
       "",
       {"key  tskey-1 box"}},
      {"auth key while logged in",
       {"up", "--auth-key", "tskey-1"},
       {snap("Running")},
       0,
       "Already logged in, so the auth key wasn't used (run `quillmere logout` first to join with it).\n"
       "Connected as laptop (100.64.0.5).\n",
       "",
       {"up"}},
      {"a removed machine's key login",
       {"up", "--auth-key", "tskey-1"},
       {snap("NeedsLogin"), snap("NeedsLogin", "coordinator: invalid auth key (HTTP 401)")},
       1,
       "",
       "quillmere: coordinator: invalid auth key (HTTP 401)\n",
       {"key  tskey-1 "}},
      {"never connects",
       {"up"},
       {snap("Stopped"), snap("Starting")},
       0,
       "Connecting... (check `quillmere status`)\n",
       "",
       {"up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first document answers the check whether the service runs.
    std::vector<daemon::Snapshot> script = c.script;
    script.insert(script.begin(), c.script.front());
    ServiceFixture f(script);
    Outcome o = f.run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(f.svc.calls, c.calls);
  }
}

// A service that starts connecting when told to come up, and whose status
// waits answer when its state changes, as the real service's do.
class ConnectingService : public daemon::FakeService {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::string now = "NeedsLogin";
  int waiting = 0;

  void set(std::string s) {
    std::lock_guard lock(mu);
    now = std::move(s);
    cv.notify_all();
  }
  daemon::Snapshot Status() override {
    std::lock_guard lock(mu);
    return snap(now);
  }
  daemon::Snapshot StatusChange(const task::Context&, std::string_view state,
                                std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait_for(lock, wait, [&] { return now != state; });
    --waiting;
    return snap(now);
  }
  errors::Expected<void> LoginWithKey(const std::string& server, const std::string& key,
                                      const std::string& host) override {
    (void)FakeService::LoginWithKey(server, key, host);
    set("Starting");
    return {};
  }
};

TEST(NodeCommandsTest, UpReturnsWhenTheNodeConnectsNotAPollLater) {
  files::TempDir dir;
  ConnectingService svc;
  daemon::Running api = daemon::serve(svc, dir / "localapi.token");
  std::ostringstream out, err;
  Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
  env.api.Addr = api.addr;
  env.api.TokenPath = dir / "localapi.token";
  // A command that polled would sleep a whole period before it saw the change.
  env.pollEvery = std::chrono::seconds(20);
  auto up = std::async(std::launch::async, [&] { return Main(env, {"up", "--auth-key", "tskey-1"}); });
  bool waited;
  {
    std::unique_lock lock(svc.mu);
    waited = svc.cv.wait_for(lock, 10s, [&] { return svc.waiting > 0; });
  }
  EXPECT_TRUE(waited) << "up never waited for a change of state";
  svc.set("Running");
  auto connected = std::chrono::steady_clock::now();
  ASSERT_EQ(up.wait_for(30s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - connected;
  EXPECT_EQ(up.get(), 0);
  EXPECT_EQ(out.str(), "Connected as laptop (100.64.0.5).\n");
  EXPECT_LT(took, 2s) << "up returned " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms after the state changed";
  api.cancel();
  (void)api.done.get();
}

TEST(NodeCommandsTest, InProcessOnlyFlagsBypassTheService) {
  // The service answers, but the host name without an auth key is for the
  // in-process road: `status` and `down` with --state-dir likewise.
  ServiceFixture f({snap("Running")});
  files::TempDir state;
  Outcome o = f.run({"status", "--state-dir", state.path()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: not registered: run `quillmere up --auth-key ...`\n");
  o = f.run({"down", "--state-dir", state.path()});
  EXPECT_EQ(o.err, "quillmere: " + client::DownInProcessText() + "\n");
  o = f.run({"down", "--state-dir", state.path(), "--config-only"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Tunnel removed. Run `quillmere up` to bring it back.\n");
  EXPECT_TRUE(f.svc.calls.empty());
  EXPECT_EQ(f.svc.polls, 0);

  o = f.run({"down"});
  EXPECT_EQ(o.out, "Disconnected. Run `quillmere up` to reconnect.\n");
  o = f.run({"logout", "--whatever"});
  EXPECT_EQ(o.out, "Logged out. Run `quillmere up` to log in again.\n");
  EXPECT_EQ(f.svc.calls, (std::vector<std::string>{"down", "logout"}));
}

TEST(NodeCommandsTest, WithoutTheService) {
  files::TempDir dir;
  Outcome o = runCmd({"logout"}, "127.0.0.1:1", dir / "no.token");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: the Quillmere service isn't running\n");
}

TEST(NodeCommandsTest, UpWithoutAServerRefusesAtOnce) {
  if (!client::defaultServerURL().empty()) GTEST_SKIP() << "this build has a default server";
  files::TempDir dir;
  Outcome o = runCmd({"up", "--state-dir", dir / "state"}, "127.0.0.1:1", dir / "no.token");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: no coordination server: give its URL with --server (or $CORVALE_SERVER)\n");
}

TEST(NodeCommandsTest, StatusThroughTheService) {
  clock::FakeClock clk;
  Time now = clk.Now();
  daemon::Snapshot running = snap("Running");
  running.relay = client::RelayStatus{.url = "https://relay.test", .connected = false, .error = "dial: refused"};
  running.portMapping = "pcp,203.0.113.1:41642";
  running.lock = client::LockInfo{.on = true, .selfSigned = false, .lockedOut = {"nas"}};
  running.routing = client::Prefs{.advertiseRoutes = {"10.9.0.0/24"}, .exitNode = "exit", .exitNodeStrict = true};
  running.peers = {
      {.name = "exit", .ipv4 = "100.64.0.2", .os = "linux", .online = true, .path = "direct",
       .endpoint = "198.51.100.7:41642", .latencyMs = 12.34,
       .lastHandshake = Time::UnixNano(now.UnixNano() - std::int64_t(125'200'000'000)), .exitNode = true,
       .routes = {"10.0.0.0/24"}},
      {.name = "nas", .ipv4 = "100.64.0.3", .os = "linux", .online = false, .path = "none"},
      {.name = "old", .ipv4 = "100.64.0.4", .os = "macOS", .online = false, .path = "relay"},
  };
  daemon::Snapshot stopped = snap("Stopped", "the coordination server didn't answer");
  daemon::Snapshot loggedOut = snap("NeedsLogin");
  loggedOut.authUrl = "https://ctl.test/a/1";
  daemon::Snapshot empty = snap("Running");
  daemon::Snapshot noReason = snap("Running");
  noReason.relay = client::RelayStatus{.url = "https://relay.test", .connected = false};
  daemon::Snapshot wide = snap("Running");
  wide.peers = {{.name = "caf\u00e9", .ipv4 = "100.64.0.2", .os = "linux", .online = true, .path = "relay"},
                {.name = "nas", .ipv4 = "100.64.0.10", .os = "linux", .online = true, .path = "none"}};

  struct Case {
    const char* name;
    daemon::Snapshot snap;
    std::string out;
  };
  const Case cases[] = {
      {"running",
       running,
       "100.64.0.5  laptop.mesh.test  connected  (https://ctl.test)\n"
       "Device signing: this device isn't signed yet, so locked devices won't connect to it. On a trusted device, "
       "run `quillmere lock sign laptop`.\n"
       "Device signing: nas isn't signed yet: sign it from a trusted device (`quillmere lock sign nas`).\n"
       "Relay: https://relay.test (not connected: dial: refused)\n"
       "Port mapping: pcp,203.0.113.1:41642\n"
       "Exit node: exit (internet traffic goes through it, and is blocked while it can't be used)\n"
       "Offering: 10.9.0.0/24 (approve on the dashboard's Routes page)\n"
       "\n"
       "ADDRESS     NAME  OS     PATH                       LATENCY  HANDSHAKE  ROUTES\n"
       "100.64.0.2  exit  linux  direct 198.51.100.7:41642  12.3 ms  2m5s ago   exit node, 10.0.0.0/24\n"
       "100.64.0.3  nas   linux  offline                    -        -          -\n"
       "100.64.0.4  old   macOS  relay                      -        -          -\n"},
      {"stopped shows the header and the problem only", stopped,
       "100.64.0.5  laptop.mesh.test  disconnected  (https://ctl.test)\n"
       "Problem: the coordination server didn't answer\n"},
      {"logged out", loggedOut, "logged out  (https://ctl.test)\nLog in at: https://ctl.test/a/1\n"},
      {"no peers", empty,
       "100.64.0.5  laptop.mesh.test  connected  (https://ctl.test)\n\n"
       "ADDRESS  NAME  OS  PATH  LATENCY  HANDSHAKE  ROUTES\n(no other devices yet)\n"},
      {"relay down for no known reason", noReason,
       "100.64.0.5  laptop.mesh.test  connected  (https://ctl.test)\nRelay: https://relay.test (not connected)\n\n"
       "ADDRESS  NAME  OS  PATH  LATENCY  HANDSHAKE  ROUTES\n(no other devices yet)\n"},
      {"widths count characters; an online peer without a path shows none", wide,
       "100.64.0.5  laptop.mesh.test  connected  (https://ctl.test)\n\n"
       "ADDRESS      NAME  OS     PATH   LATENCY  HANDSHAKE  ROUTES\n"
       "100.64.0.2   caf\u00e9  linux  relay  -        -          -\n"
       "100.64.0.10  nas   linux  none   -        -          -\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceFixture f({c.snap});
    Outcome o = f.run({"status"}, clk);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
}

TEST(NodeCommandsTest, StatusInProcessReadsTheNodeFiles) {
  files::TempDir dir;
  client::State st{.serverUrl = "https://ctl.test", .nodeToken = "tok", .name = "laptop", .ipv4 = "100.64.0.5",
                   .domain = "mesh.test"};
  ASSERT_TRUE(client::SaveState(dir.path(), st));
  Outcome o = runCmd({"status", "--state-dir", dir.path()}, "127.0.0.1:1", dir / "none");
  EXPECT_EQ(o.out,
            "100.64.0.5  laptop.mesh.test  (https://ctl.test)\n"
            "No network map yet; is `quillmere up` or `quillmere run` running?\n");

  clock::FakeClock clk;
  client::Status s;
  s.updatedAt = Time::UnixNano(clk.Now().UnixNano() - 3'000'000'000);
  s.peers = {
      {.name = "nas", .os = "linux", .nodeKey = "k1", .ipv4 = "100.64.0.3", .endpoints = {"192.0.2.3:41642"},
       .online = true, .routes = {"0.0.0.0/0"}},
      {.name = "pi", .os = "linux", .nodeKey = "k2", .ipv4 = "100.64.0.4", .endpoints = {"192.0.2.4:41642"},
       .online = true},
  };
  s.conns = {{.nodeKey = "k1", .path = "direct", .endpoint = "192.0.2.3:41642", .latencyMs = 1.25}};
  ASSERT_TRUE(client::saveStatus(dir.path(), s));
  o = runCmd({"status", "--state-dir", dir.path()}, "127.0.0.1:1", dir / "none", clk);
  EXPECT_EQ(o.out,
            "100.64.0.5  laptop.mesh.test  (https://ctl.test)\n"
            "\n"
            "ADDRESS     NAME  OS     STATUS  PATH                      LATENCY  HANDSHAKE  ROUTES\n"
            "100.64.0.3  nas   linux  online  direct 192.0.2.3:41642    1.2 ms   -          exit node\n"
            "100.64.0.4  pi    linux  online  endpoint 192.0.2.4:41642  -        -          -\n"
            "\nUpdated 3s ago.\n");
}

// Names, OS words and error texts come from the coordination server, the
// relay and the peers: a line break, tab or escape sequence in them must not
// forge a row or a line, nor reach the terminal as a command.
TEST(NodeCommandsTest, TextFromElsewhereIsEscaped) {
  daemon::Snapshot running = snap("Running");
  running.relay = client::RelayStatus{.url = "https://relay.test", .connected = false, .error = "refused\r\x1b[2K"};
  running.peers = {{.name = "x\n100.64.0.9\tbank", .ipv4 = "100.64.0.2", .os = "linux\x1b]0;owned\a", .online = false,
                    .path = "relay"}};
  {
    ServiceFixture f({running});
    Outcome o = f.run({"status"});
    EXPECT_EQ(o.out,
              "100.64.0.5  laptop.mesh.test  connected  (https://ctl.test)\n"
              "Relay: https://relay.test (not connected: refused\\r\\x1b[2K)\n"
              "\n"
              "ADDRESS     NAME                 OS                   PATH   LATENCY  HANDSHAKE  ROUTES\n"
              "100.64.0.2  x\\n100.64.0.9\\tbank  linux\\x1b]0;owned\\a  relay  -        -          -\n");
  }
  {
    ServiceFixture f({snap("NeedsLogin"), snap("NeedsLogin", "coordinator: no\nquillmere: forged\x1b[1A")});
    Outcome o = f.run({"up", "--auth-key", "tskey-1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quillmere: coordinator: no\\nquillmere: forged\\x1b[1A\n");
  }

  files::TempDir dir;
  client::State st{.serverUrl = "https://ctl.test", .nodeToken = "tok", .name = "laptop", .ipv4 = "100.64.0.5",
                   .domain = "mesh.test"};
  ASSERT_TRUE(client::SaveState(dir.path(), st));
  clock::FakeClock clk;
  client::Status s;
  s.updatedAt = clk.Now();
  s.peers = {{.name = "pi\r\n100.64.0.9", .os = "linux\t\x1b[8m", .nodeKey = "k1", .ipv4 = "100.64.0.3", .online = true}};
  ASSERT_TRUE(client::saveStatus(dir.path(), s));
  Outcome o = runCmd({"status", "--state-dir", dir.path()}, "127.0.0.1:1", dir / "none", clk);
  EXPECT_EQ(o.out,
            "100.64.0.5  laptop.mesh.test  (https://ctl.test)\n"
            "\n"
            "ADDRESS     NAME              OS              STATUS  PATH  LATENCY  HANDSHAKE  ROUTES\n"
            "100.64.0.3  pi\\r\\n100.64.0.9  linux\\t\\x1b[8m  online  -     -        -          -\n"
            "\nUpdated 0s ago.\n");
}

TEST(NodeCommandsTest, TwoServicesEndToEndWithTheConfigOnlyTunnel) {
  coordtest::Options co;
  co.hold = 500ms;
  auto coord = coordtest::Server::Start(co);
  ASSERT_TRUE(coord) << coord.error().message();
  std::string key = (*coord)->AddAuthKey();
  Node a, b;
  ASSERT_FALSE(a.addr.empty());
  ASSERT_FALSE(b.addr.empty());

  Outcome o = a.run({"status"});
  EXPECT_EQ(o.out, fmt::format("logged out  ({})\n", client::defaultServerURL()));
  o = a.run({"up", "--auth-key", key, "--server", (*coord)->URL(), "--hostname", "alpha"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Connected as alpha (100.")) << o.out;
  o = b.run({"up", "--auth-key", key, "--server", (*coord)->URL(), "--hostname", "beta"});
  ASSERT_EQ(o.status, 0) << o.err;

  // alpha learns of beta with the next map.
  std::string table;
  (void)Eventually([&] {
    table = a.run({"status"}).out;
    return table.find("beta") != std::string::npos;
  });
  EXPECT_NE(table.find("alpha.mesh.test  connected  (" + (*coord)->URL() + ")"), std::string::npos) << table;
  // The config-only tunnel has no connections of its own: the row shows
  // the peer with the path "offline" or "none".
  EXPECT_TRUE(table.find("  beta  ") != std::string::npos &&
              (table.find("  offline  ") != std::string::npos || table.find("  none  ") != std::string::npos))
      << table;
  // The config-only tunnel wrote the WireGuard file with beta in it.
  auto conf = files::ReadFile(a.dir / "state/quillmere0.conf");
  ASSERT_TRUE(conf && conf->has_value());

  o = a.run({"down"});
  EXPECT_EQ(o.out, "Disconnected. Run `quillmere up` to reconnect.\n");
  EXPECT_TRUE(a.run({"status"}).out.find("disconnected") != std::string::npos);
  EXPECT_EQ(files::ReadFile(a.dir / "state/prefs.json").value().value_or(""),
            "{\n  \"wantRunning\": false,\n  \"serverUrl\": \"" + (*coord)->URL() + "\"\n}");
  o = a.run({"up"});
  EXPECT_TRUE(o.out.starts_with("Connected as alpha")) << o.out << o.err;

  o = a.run({"logout"});
  EXPECT_EQ(o.status, 0) << o.err;
  o = a.run({"status"});
  EXPECT_EQ(o.out, fmt::format("logged out  ({})\n", (*coord)->URL()));
  EXPECT_EQ((*coord)->stats().logouts, 1u);
}

TEST(NodeCommandsTest, DaemonLogRestartsOnlyAboveTenMebibytes) {
  for (std::int64_t extra : {0, 1}) {
    files::TempDir dir;
    const std::string path = dir / "daemon.log";
    int fd = ::creat(path.c_str(), 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10 * 1024 * 1024 + extra), 0);
    ::close(fd);
    std::ostringstream err;
    daemonLogger(dir.path(), err)("hello {}", 1);
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    std::int64_t lineSize = static_cast<std::int64_t>(err.str().size());
    EXPECT_TRUE(err.str().ends_with(" hello 1\n"));
    EXPECT_EQ(sb.st_size, extra ? lineSize : 10 * 1024 * 1024 + lineSize);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST(NodeCommandsTest, DaemonLogStaysUnderTenMebibytesWhileRunning) {
  files::TempDir dir;
  const std::string path = dir / "daemon.log";
  std::ostringstream err;
  logger::Logf logf = daemonLogger(dir.path(), err);
  const std::string chunk(64 * 1024, 'v');
  std::int64_t written = 0, largest = 0;
  for (int i = 0; i < 200; ++i) {  // 12.5 MiB
    logf("{} {}", i, chunk);
    written += static_cast<std::int64_t>(chunk.size());
    struct stat sb{};
    ASSERT_EQ(::stat(path.c_str(), &sb), 0);
    largest = std::max<std::int64_t>(largest, sb.st_size);
    err.str("");
  }
  EXPECT_GT(written, 12 * 1024 * 1024);
  // Over the limit by one line at most: the next line starts the file afresh.
  EXPECT_LE(largest, 10 * 1024 * 1024 + 65 * 1024);
  // The newest line is always there.
  auto tail = files::ReadFile(path);
  ASSERT_TRUE(tail && tail->has_value());
  EXPECT_NE((*tail)->find("199 vvv"), std::string::npos);
}

}  // namespace
}  // namespace qm::corvale

namespace qm::corvale {
namespace {

// `status` that reaches no service and has no registered node to show says
// why: no service (and how to start it), or a user outside group corvale
// (the token file it may not read).
TEST(NodeCommandsTest, StatusWithoutTheServiceSaysWhy) {
  files::TempDir dir;
  const std::string noService =
      "quillmere: the Quillmere service isn't running: start it with `sudo systemctl start corvaled` (or install it "
      "with `sudo quillmere service install`)\n";
  Outcome o = runCmd({"status"}, "127.0.0.1:1", dir / "missing.token");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, noService);
  // --state-dir asks for that folder alone.
  o = runCmd({"status", "--state-dir", dir / "state"}, "127.0.0.1:1", dir / "missing.token");
  EXPECT_EQ(o.err, "quillmere: not registered: run `quillmere up --auth-key ...`\n");

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const std::string token = dir / "localapi.token";
  ASSERT_TRUE(files::WriteFileAtomic(token, "secret"));  // 0600, root's
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("HOME", "/nonexistent", 1);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(3);
    }
    Outcome child = runCmd({"status"}, "127.0.0.1:1", token);
    [[maybe_unused]] auto n = ::write(fds[1], child.err.data(), child.err.size());
    ::_exit(child.status);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_EQ(WEXITSTATUS(wstatus), 1);
  EXPECT_EQ(err,
            "quillmere: this user may not use the Quillmere service: join group corvale (`sudo usermod -aG corvale "
            "$USER`), then log in again\n");
}

}  // namespace
}  // namespace qm::corvale
