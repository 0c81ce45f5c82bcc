#include "internal/daemon/daemon.h"

#include <sys/stat.h>

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/records/state.h"
#include "internal/clock/clock.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/task/queue.h"
#include "testing/wait/wait.h"

namespace qm::daemon {

void PrintTo(ServiceState s, std::ostream* os) { *os << StateText(s); }

namespace {

using namespace std::chrono_literals;


// A control client whose runs, logins and registrations the test drives.
struct FakeControl {
  // Each run ends with the next outcome pushed here (none: returns without
  // an error), or with its context.
  task::Queue<std::optional<errors::Error>> runEnds{8};
  std::atomic<int> runs{0};
  std::atomic<int> runsEnded{0};
  // Runs under way, and the most that were ever under way at once.
  std::atomic<int> live{0};
  std::atomic<int> maxLive{0};
  // How long a run takes to take its tunnel down once stopped.
  std::chrono::microseconds teardown{0};
  // A record each run hands to the service as soon as it starts.
  std::optional<client::Status> statusOnRun;
  std::mutex mu;
  client::Options lastOpts;

  // A browser login calls onURL with this page (unless empty), then ends
  // with the next outcome pushed to loginEnds, or with its context.
  // Guarded by mu (setLoginURL): a login's task reads it.
  std::string loginURL = "https://ctl.test/a/1";
  void setLoginURL(std::string url) {
    std::lock_guard lock(mu);
    loginURL = std::move(url);
  }
  task::Queue<std::optional<errors::Error>> loginEnds{8};
  std::atomic<int> logins{0};
  // A login that succeeds just as it is stopped.
  bool loginSucceedsWhenStopped = false;

  // Registration: blocks until a result is pushed when `holdRegister`.
  bool holdRegister = false;
  std::optional<errors::Error> registerErr;
  task::Queue<std::optional<errors::Error>> registerEnds{8};
  std::atomic<int> registrations{0};
  client::JoinConfig lastJoin;
  task::Context registerCtx;  // of the latest registration

  std::atomic<int> logouts{0};

  ControlClient control(const std::string& dir) {
    ControlClient c;
    c.run = [this](const task::Context& ctx, const client::Options& o) -> errors::Expected<void> {
      {
        std::lock_guard lock(mu);
        lastOpts = o;
      }
      ++runs;
      int now = ++live;
      for (int seen = maxLive.load(); now > seen && !maxLive.compare_exchange_weak(seen, now);) {
      }
      if (statusOnRun) o.OnStatus(std::make_shared<const client::Status>(*statusOnRun));
      auto end = runEnds.Pop(ctx);
      if (teardown.count() > 0) std::this_thread::sleep_for(teardown);
      --live;
      ++runsEnded;
      if (end && *end) return std::unexpected(**end);
      return {};
    };
    c.login = [this](const task::Context& ctx, const client::Options&, const std::string&, const std::string&,
                     const std::function<void(const std::string&)>& onURL) -> errors::Expected<void> {
      int n = ++logins;
      std::string page;
      {
        std::lock_guard lock(mu);
        page = loginURL;
      }
      if (!page.empty()) onURL(page + "?n=" + std::to_string(n));
      auto end = loginEnds.Pop(ctx);
      if (!end && loginSucceedsWhenStopped) return {};
      if (!end) return std::unexpected(*ctx.Err());
      if (*end) return std::unexpected(**end);
      return {};
    };
    c.registerKey = [this, dir](const task::Context& ctx, const client::Options&,
                                const client::JoinConfig& join) -> errors::Expected<void> {
      ++registrations;
      {
        std::lock_guard lock(mu);
        lastJoin = join;
        registerCtx = ctx;
      }
      std::optional<errors::Error> err = registerErr;
      if (holdRegister) {
        // Ignores ctx on purpose: a registration that finishes after it
        // was replaced.
        auto end = registerEnds.Pop(task::Context());
        err = end ? *end : std::nullopt;
      }
      if (err) return std::unexpected(*err);
      writeState(dir, "tok");
      return {};
    };
    c.logout = [this, dir](const client::Options&) -> errors::Expected<void> {
      ++logouts;
      writeState(dir, "");
      return {};
    };
    return c;
  }

  client::Options opts() {
    std::lock_guard lock(mu);
    return lastOpts;
  }
  // Whether the latest registration was told to stop.
  bool registrationCancelled() {
    std::lock_guard lock(mu);
    auto err = registerCtx.Err();
    return err && err->Is(task::Canceled);
  }

  static void writeState(const std::string& dir, const std::string& token) {
    client::State st;
    st.serverUrl = "https://ctl.test";
    st.nodeToken = token;
    st.name = "laptop";
    st.ipv4 = "100.64.0.5";
    st.domain = "mesh.test";
    ASSERT_TRUE(client::SaveState(dir, st));
  }
};

client::Status statusRecord(bool pending) {
  client::Status s;
  s.self.pending = pending;
  s.features = {"auto-update"};
  s.peers = {client::Peer{.name = "nas", .nodeKey = "k1", .ipv4 = "100.64.0.9"}};
  s.conns = {client::PeerConn{.nodeKey = "k1", .path = "direct", .endpoint = "192.0.2.1:41642"}};
  return s;
}

struct Fixture {
  files::TempDir dir;
  FakeControl fake;
  logger::Recorder log;
  const clock::Clock* clk = nullptr;  // the machine's when none
  std::unique_ptr<Daemon> d;

  void build(Timings t = {.retry = 1h, .loginLimit = 1h, .loginAnswer = 5s, .keyLoginLimit = 5s},
             Hooks hooks = {}) {
    DaemonConfig cfg;
    cfg.stateDir = dir.path();
    cfg.logf = log.logf();
    cfg.control = fake.control(dir.path());
    cfg.hooks = std::move(hooks);
    cfg.timings = t;
    cfg.clk = clk;
    cfg.hooks.security = [] { return client::SecurityReport{.Health = client::HealthReport{.diskEncrypted = true}}; };
    cfg.hooks.updateStatus = [] { return UpdateStatus{.latest = "9.9.9", .available = true}; };
    d = std::make_unique<Daemon>(std::move(cfg));
  }
  void loggedIn() { FakeControl::writeState(dir.path(), "tok"); }
  void prefs(std::string_view text) { ASSERT_TRUE(files::WriteFileAtomic(dir / "prefs.json", text)); }
  std::string prefsFile() { return files::ReadFile(dir / "prefs.json").value().value_or("<none>"); }
  // Waits until the tunnel task runs the control client for the n-th time.
  void waitRuns(int n) { ASSERT_TRUE(testwait::Eventually([&] { return fake.runs.load() >= n; })) << fake.runs.load(); }
  // Hands a status record to the service the way the latest run does.
  void record(const client::Status& s) {
    client::Options o = fake.opts();
    if (!o.OnStatus) {
      ADD_FAILURE() << "no run has been given a status callback";
      return;
    }
    o.OnStatus(std::make_shared<const client::Status>(s));
  }
  void waitState(ServiceState s) {
    ASSERT_TRUE(testwait::Eventually([&] { return d->State() == s; })) << StateText(d->State()) << " waiting for " << StateText(s);
  }

  // Brings a fresh service into the state by the ordinary road.
  void bring(ServiceState state) {
    if (state == ServiceState::NeedsLogin) {
      build();
      d->Start();
    } else if (state == ServiceState::LoggingIn) {
      build();
      d->Start();
      ASSERT_TRUE(d->Login(""));
    } else if (state == ServiceState::Stopped) {
      loggedIn();
      prefs(R"({"wantRunning": false})");
      build();
      d->Start();
    } else {
      loggedIn();
      build();
      d->Start();
      waitRuns(1);
      if (state == ServiceState::Running) record(statusRecord(false));
      if (state == ServiceState::NeedsApproval) record(statusRecord(true));
    }
    ASSERT_EQ(d->State(), state);
  }
};

// What an action gave: its error text, empty when none.
using Action = std::function<std::string(Fixture&)>;

std::string text(const errors::Expected<void>& r) { return r ? "" : r.error().message(); }

struct Row {
  const char* name;
  ServiceState from;
  Action act;
  ServiceState to;
  std::string err;
  std::string lastErr;
  int runsAfter;  // how many times the control client has been run
};

Action up = [](Fixture& f) { return text(f.d->Up()); };
Action down = [](Fixture& f) { return text(f.d->Down()); };
Action logout = [](Fixture& f) { return text(f.d->Logout()); };
Action keyLogin = [](Fixture& f) { return text(f.d->LoginWithKey("", "tskey-1", "laptop")); };
Action browserLogin = [](Fixture& f) {
  auto r = f.d->Login("");
  return r ? std::string() : r.error().message();
};
Action status(bool pending) {
  return [pending](Fixture& f) {
    f.record(statusRecord(pending));
    return std::string();
  };
}
// The running control client ends with err (none: without an error); waits
// until the service has taken the outcome in.
Action runEnds(std::optional<errors::Error> err) {
  return [err](Fixture& f) {
    f.fake.runEnds.TryPush(err);
    EXPECT_TRUE(testwait::Eventually([&] { return !f.d->LastError().empty(); }));
    return std::string();
  };
}

TEST(DaemonTest, StateTransitions) {
  const std::string removed(kRemovedSentence), expired(kKeyExpiredSentence);
  const Row rows[] = {
      {"up from stopped starts the tunnel", ServiceState::Stopped, up, ServiceState::Starting, "", "", 1},
      {"up while running leaves the tunnel", ServiceState::Running, up, ServiceState::Running, "", "", 1},
      {"up needs a login", ServiceState::NeedsLogin, up, ServiceState::NeedsLogin, "log in first", "", 0},
      {"up during a login", ServiceState::LoggingIn, up, ServiceState::LoggingIn, "log in first", "", 0},
      {"down while running", ServiceState::Running, down, ServiceState::Stopped, "", "", 1},
      {"down while starting", ServiceState::Starting, down, ServiceState::Stopped, "", "", 1},
      {"down while stopped", ServiceState::Stopped, down, ServiceState::Stopped, "", "", 0},
      {"down while logged out", ServiceState::NeedsLogin, down, ServiceState::NeedsLogin, "", "", 0},
      {"first status record", ServiceState::Starting, status(false), ServiceState::Running, "", "", 1},
      {"own node pending while starting", ServiceState::Starting, status(true), ServiceState::NeedsApproval, "", "", 1},
      {"own node pending while running", ServiceState::Running, status(true), ServiceState::NeedsApproval, "", "", 1},
      {"approved", ServiceState::NeedsApproval, status(false), ServiceState::Running, "", "", 1},
      {"control client fails", ServiceState::Running, runEnds(errors::Errorf("dial: refused")), ServiceState::Starting, "", "dial: refused", 1},
      {"control client returns", ServiceState::NeedsApproval, runEnds(std::nullopt), ServiceState::Starting, "", "tunnel stopped", 1},
      {"machine removed", ServiceState::Running, runEnds(client::ErrRemoved), ServiceState::NeedsLogin, "", removed, 1},
      {"key expired", ServiceState::Starting, runEnds(client::ErrKeyExpired), ServiceState::NeedsLogin, "", expired, 1},
      {"key login while running", ServiceState::Running, keyLogin, ServiceState::Running, "already logged in", "", 1},
      {"key login", ServiceState::NeedsLogin, keyLogin, ServiceState::Starting, "", "", 1},
      {"key login during a browser login", ServiceState::LoggingIn, keyLogin, ServiceState::Starting, "", "", 1},
      {"browser login", ServiceState::NeedsLogin, browserLogin, ServiceState::LoggingIn, "", "", 0},
      {"browser login while running stops the tunnel", ServiceState::Running, browserLogin, ServiceState::LoggingIn, "", "", 1},
      {"logout while running", ServiceState::Running, logout, ServiceState::NeedsLogin, "", "", 1},
      {"logout while stopped", ServiceState::Stopped, logout, ServiceState::NeedsLogin, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.bring(row.from);
    if (HasFatalFailure()) return;
    EXPECT_EQ(row.act(f), row.err);
    if (row.to == ServiceState::Starting) f.waitRuns(row.runsAfter);
    EXPECT_EQ(f.d->State(), row.to);
    EXPECT_EQ(f.d->LastError(), row.lastErr);
    EXPECT_EQ(f.fake.runs.load(), row.runsAfter);
    f.d->Stop();
  }
}

// Callers taking the tunnel up and down at once: never two tunnels at a
// time, none after the last down, and the service stops.
TEST(DaemonTest, ConcurrentUpsAndDownsLeaveNoTunnelAfterTheLastDown) {
  // Left allocated when the service cannot stop: its tasks still use it.
  auto* f = new Fixture;
  f->fake.teardown = 200us;
  f->fake.statusOnRun = statusRecord(false);
  f->loggedIn();
  f->build();
  f->d->Start();
  std::atomic<bool> calling{true};
  std::thread reader([&] {
    while (calling.load()) (void)f->d->Status();
  });
  std::vector<std::thread> callers;
  for (unsigned t = 0; t < 16; ++t) {
    callers.emplace_back([f, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 25; ++i) {
        if (rng() % 2 != 0) {
          (void)f->d->Up();
        } else {
          (void)f->d->Down();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  calling.store(false);
  reader.join();
  ASSERT_TRUE(f->d->Down());
  EXPECT_EQ(f->d->State(), ServiceState::Stopped);
  EXPECT_EQ(f->fake.live.load(), 0) << "tunnels still up after the last down";
  EXPECT_EQ(f->fake.maxLive.load(), 1) << "tunnels up at the same time";
  EXPECT_GT(f->fake.runs.load(), 1);

  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread([f, stopped] {
    f->d.reset();
    stopped->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the service did not stop";
  delete f;
}

TEST(DaemonTest, StartFollowsRegistrationAndPreferences) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // state.json; none: no file
    std::optional<std::string> prefs;
    ServiceState want;
    std::string lastErrPrefix;
  };
  const std::string registered = R"({"serverUrl":"https://ctl.test","nodeToken":"tok","name":"a","ipv4":"100.64.0.2"})";
  const Case cases[] = {
      {"never registered", std::nullopt, std::nullopt, ServiceState::NeedsLogin, ""},
      {"no node token although wanted up", R"({"nodeToken":""})", R"({"wantRunning":true})", ServiceState::NeedsLogin, ""},
      {"no prefs file counts as wanted up", registered, std::nullopt, ServiceState::Starting, ""},
      {"taken down by the user", registered, R"({"wantRunning":false})", ServiceState::Stopped, ""},
      {"unreadable state", "{not json", std::nullopt, ServiceState::NeedsLogin, "read state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.state) {
      ASSERT_TRUE(files::WriteFileAtomic(f.dir / "state.json", *c.state));
    }
    if (c.prefs) f.prefs(*c.prefs);
    f.build();
    f.d->Start();
    EXPECT_EQ(f.d->State(), c.want);
    EXPECT_TRUE(f.d->LastError().starts_with(c.lastErrPrefix)) << f.d->LastError();
    if (c.lastErrPrefix.empty()) {
      EXPECT_EQ(f.d->LastError(), "");
    }
  }
}

client::Status numbered(std::uint64_t seq, bool pending) {
  client::Status s = statusRecord(pending);
  s.seq = seq;
  return s;
}

TEST(DaemonTest, TunnelRetriesAfterFailuresWithTheErrorShown) {
  clock::FakeClock clk;
  Fixture f;
  f.clk = &clk;
  f.loggedIn();
  f.build({.retry = 10s, .loginLimit = 1h, .loginAnswer = 5s, .keyLoginLimit = 5s});
  f.d->Start();
  f.waitRuns(1);
  f.record(numbered(1, true));
  f.record(numbered(2, false));
  ASSERT_EQ(f.d->State(), ServiceState::Running);

  f.fake.runEnds.TryPush(errors::Errorf("coordinator: gone (HTTP 502)"));
  ASSERT_TRUE(testwait::Eventually([&] { return f.log.Contains("tunnel: coordinator: gone (HTTP 502); retrying in 10s"); }));
  EXPECT_EQ(f.d->State(), ServiceState::Starting);
  EXPECT_EQ(f.d->LastError(), "coordinator: gone (HTTP 502)");
  // The retrying service keeps the record but shows no peers.
  Snapshot s = f.d->Status();
  EXPECT_EQ(s.error, "coordinator: gone (HTTP 502)");
  EXPECT_TRUE(s.peers.empty());
  // The next run comes 10 s after the failure, not before.
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(10s - 1ms);
  EXPECT_EQ(f.fake.runs.load(), 1);
  clk.Advance(1ms);
  f.waitRuns(2);

  // The next run numbers its records afresh (from 1); its first brings the
  // node back. The error goes with the next tunnel start only, as the record does
  // not clear it.
  f.record(numbered(1, false));
  EXPECT_EQ(f.d->State(), ServiceState::Running);
  s = f.d->Status();
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].path, "direct");
  ASSERT_TRUE(s.self);
  EXPECT_EQ(s.self->fqdn, "laptop.mesh.test");

  // A record that arrives after a newer one changes nothing.
  client::Status newer = numbered(3, false);
  newer.peers[0].name = "nas-3";
  f.record(newer);
  f.record(numbered(2, true));
  EXPECT_EQ(f.d->State(), ServiceState::Running);
  EXPECT_EQ(f.d->Status().peers.at(0).name, "nas-3");

  // The hooks handed to the control client reach the service.
  client::Options o = f.fake.opts();
  EXPECT_EQ(o.StateDir, f.dir.path());
  EXPECT_EQ(o.Wake, f.d->Wake());
  ASSERT_TRUE(o.AgentsOff && o.TerminalOn && o.Alive && o.OnStatus && o.Security);
  EXPECT_EQ(o.Security().Health, client::HealthReport{.diskEncrypted = true});
  UpdateStatus update = f.d->Status().update;
  EXPECT_EQ(update.current, "0.8.23");
  EXPECT_EQ(update.latest, "9.9.9");
  EXPECT_TRUE(update.available);
  f.d->SetAgentsOff(true);
  EXPECT_TRUE(o.AgentsOff());
  EXPECT_FALSE(o.TerminalOn());
  f.d->Stop();
}

TEST(DaemonTest, StatusChangeAnswersWhenTheStateChangesOrAtItsLimit) {
  clock::FakeClock clk;
  Fixture f;
  f.clk = &clk;
  f.loggedIn();
  f.build();
  f.d->Start();
  f.waitRuns(1);
  ASSERT_EQ(f.d->State(), ServiceState::Starting);

  // Asked while the state is another answers at once.
  EXPECT_EQ(f.d->StatusChange(task::Context(), "Stopped", 10s).backendState, "Starting");
  // Waits for the first record to bring the node up, not for the limit.
  auto running = std::async(std::launch::async, [&] { return f.d->StatusChange(task::Context(), "Starting", 10s); });
  ASSERT_TRUE(clk.WaitForWaiters(1));
  f.record(statusRecord(false));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(running.get().backendState, "Running");
  // Without a change: the state as it is at the limit, not before.
  auto same = std::async(std::launch::async, [&] { return f.d->StatusChange(task::Context(), "Running", 10s); });
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(10s - 1ms);
  EXPECT_EQ(same.wait_for(0s), std::future_status::timeout);
  clk.Advance(1ms);
  EXPECT_EQ(same.get().backendState, "Running");
  f.d->Stop();
}

TEST(DaemonTest, RemovalEndsTheTunnelUntilTheNextLogin) {
  Fixture f;
  f.bring(ServiceState::Running);
  f.fake.runEnds.TryPush(client::ErrRemoved);
  f.waitState(ServiceState::NeedsLogin);
  EXPECT_EQ(f.d->Status().peers.size(), 0u);
  EXPECT_EQ(text(f.d->Up()), "log in first");
  auto url = f.d->Login("");
  ASSERT_TRUE(url);
  EXPECT_EQ(f.d->State(), ServiceState::LoggingIn);
  EXPECT_EQ(f.fake.runs.load(), 1);
}

TEST(DaemonTest, DownWhileWaitingForApprovalStaysDown) {
  Fixture f;
  f.bring(ServiceState::NeedsApproval);
  ASSERT_TRUE(f.d->Down());
  f.record(statusRecord(false));
  EXPECT_EQ(f.d->State(), ServiceState::Stopped);
  EXPECT_EQ(f.fake.runsEnded.load(), 1);
  EXPECT_EQ(f.prefsFile(), "{\n  \"wantRunning\": false\n}");
}

TEST(DaemonTest, BrowserLogin) {
  Fixture f;
  f.bring(ServiceState::NeedsLogin);
  auto first = f.d->Login("https://other.test");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "https://ctl.test/a/1?n=1");
  // Once the page is known, further calls give the same page.
  EXPECT_EQ(f.d->Login("").value_or(""), *first);
  EXPECT_EQ(f.d->Status().authUrl, *first);

  // Taking the tunnel down does not end a login; its success sets
  // wantRunning again and starts the tunnel.
  ASSERT_TRUE(f.d->Down());
  f.loggedIn();
  f.fake.loginEnds.TryPush(std::nullopt);
  f.waitRuns(1);
  EXPECT_EQ(f.d->State(), ServiceState::Starting);
  EXPECT_TRUE(f.d->CurrentPrefs().wantRunning);
  EXPECT_EQ(f.d->CurrentPrefs().serverUrl, "https://other.test");
  EXPECT_EQ(f.prefsFile(), "{\n  \"wantRunning\": true,\n  \"serverUrl\": \"https://other.test\"\n}");
  EXPECT_EQ(f.d->Status().authUrl, "");
}

TEST(DaemonTest, SecondLoginReplacesOneThatHasNoPageYet) {
  Fixture f;
  f.fake.setLoginURL("");  // the first login never gets its page
  f.build({.retry = 1h, .loginLimit = 1h, .loginAnswer = 50ms, .keyLoginLimit = 5s});
  f.d->Start();
  auto first = f.d->Login("");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "the coordination server didn't answer");
  EXPECT_EQ(f.d->State(), ServiceState::LoggingIn);

  f.fake.setLoginURL("https://ctl.test/a/2");
  auto second = f.d->Login("");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "https://ctl.test/a/2?n=2");
  // The first login was cancelled: it left no error behind.
  EXPECT_EQ(f.d->State(), ServiceState::LoggingIn);
  EXPECT_EQ(f.d->LastError(), "");

  // A failing login returns to NeedsLogin with its error.
  f.fake.loginEnds.TryPush(errors::Errorf("login link expired before it was approved; start again"));
  f.waitState(ServiceState::NeedsLogin);
  EXPECT_EQ(f.d->LastError(), "login link expired before it was approved; start again");
}

TEST(DaemonTest, LogoutDuringALoginLeavesNoTunnel) {
  Fixture f;
  f.fake.loginSucceedsWhenStopped = true;
  f.bring(ServiceState::LoggingIn);
  ASSERT_TRUE(f.d->Logout());
  EXPECT_EQ(f.d->State(), ServiceState::NeedsLogin);
  EXPECT_EQ(f.fake.logouts.load(), 1);
  // The stopped login succeeded as it ended: it must not start a tunnel.
  EXPECT_EQ(f.fake.runs.load(), 0);
  EXPECT_EQ(f.d->State(), ServiceState::NeedsLogin);
}

TEST(DaemonTest, KeyLoginReplacedWhileRegisteringAnswersInterrupted) {
  Fixture f;
  f.fake.holdRegister = true;
  f.bring(ServiceState::NeedsLogin);
  auto login = std::async(std::launch::async, [&] { return f.d->LoginWithKey("https://ctl.test", "k", "h"); });
  ASSERT_TRUE(testwait::Eventually([&] { return f.fake.registrations.load() == 1; }));
  EXPECT_EQ(f.d->State(), ServiceState::LoggingIn);
  auto out = std::async(std::launch::async, [&] { return f.d->Logout(); });
  // The registration succeeds only after the logout has replaced it. (The
  // logout waits for it, so it is released even when the wait fails.)
  bool replaced = testwait::Eventually([&] { return f.fake.registrationCancelled(); });
  f.fake.registerEnds.TryPush(std::nullopt);
  ASSERT_TRUE(replaced);
  auto r = login.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "interrupted");
  EXPECT_TRUE(out.get());
  EXPECT_EQ(f.d->State(), ServiceState::NeedsLogin);
  EXPECT_EQ(f.fake.runs.load(), 0);

  client::JoinConfig join;
  {
    std::lock_guard lock(f.fake.mu);
    join = f.fake.lastJoin;
  }
  EXPECT_EQ(join.ServerURL, "https://ctl.test");
  EXPECT_EQ(join.AuthKey, "k");
  EXPECT_EQ(join.Hostname, "h");
  EXPECT_EQ(join.Interface, "");
}

TEST(DaemonTest, FailedKeyLoginShowsItsError) {
  Fixture f;
  f.fake.registerErr = errors::Errorf("coordinator: invalid auth key (HTTP 401)");
  f.bring(ServiceState::NeedsLogin);
  EXPECT_EQ(text(f.d->LoginWithKey("", "bad", "")), "coordinator: invalid auth key (HTTP 401)");
  EXPECT_EQ(f.d->State(), ServiceState::NeedsLogin);
  EXPECT_EQ(f.d->LastError(), "coordinator: invalid auth key (HTTP 401)");
}

TEST(DaemonTest, StatusRecordsReachTheFeaturesInOrder) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> calls;
  std::promise<void> flushed;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  };
  // Some hooks come with the configuration, the rest are added before Start
  // (as the features add theirs): each list runs in the order of both.
  Hooks h;
  h.onStatus = {[&](const client::StatusRef& s) { note("jobs " + s->features.at(0)); },
                [&](const client::StatusRef&) { note("terminals"); },
                [&](const client::StatusRef&) { note("asks"); }};
  h.afterStatus = {[&](const task::Context&) { flushed.set_value(); }};
  h.onWorkStopped = {[&] { note("close listener"); }};
  Hooks more;
  more.onStatus = {[&](const client::StatusRef& s) { note("listener " + s->peers.at(0).name); },
                   [&](const client::StatusRef&) { note("clips"); },
                   [&](const client::StatusRef&) { note("restarts"); }};
  more.onWorkStopped = {[&] { note("close clips"); }};
  f.loggedIn();
  f.build({}, h);
  f.d->AddHooks(std::move(more));
  f.d->Start();
  f.waitRuns(1);
  f.record(statusRecord(false));
  ASSERT_EQ(flushed.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(f.d->Down());
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"jobs auto-update", "terminals", "asks", "listener nas", "clips",
                                             "restarts", "close listener", "close clips"}));
}

TEST(DaemonTest, Preferences) {
  Fixture f;
  f.prefs(R"({"wantRunning": false, "serverUrl": "https://ctl.test", "terminal": true, "lockdown": {"on": true}})");
  f.loggedIn();
  f.build();
  f.d->Start();
  EXPECT_EQ(f.d->State(), ServiceState::Stopped);
  EXPECT_TRUE(f.d->TerminalOn());
  EXPECT_FALSE(f.d->AgentsOff());
  // The lockdown preferences stay as they were.
  ASSERT_TRUE(f.d->Up());
  EXPECT_EQ(f.prefsFile(),
            "{\n  \"wantRunning\": true,\n  \"serverUrl\": \"https://ctl.test\",\n  \"terminal\": true,\n"
            "  \"lockdown\": {\n    \"on\": true\n  }\n}");
  struct stat sb{};
  ASSERT_EQ(::stat((f.dir / "prefs.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  f.d->Stop();
}

// The owner is the last user other than root who brought the node up, kept
// in the preferences across restarts; without one (or when that account is
// gone), the user of the seat's active session.
TEST(DaemonTest, OwnerIsWhoBroughtItUpElseTheSeatsUser) {
  Fixture f;
  const std::string seat = f.dir / "seat0";
  ASSERT_TRUE(files::WriteFileAtomic(seat, "# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=1000\n"));
  auto build = [&] {
    DaemonConfig cfg;
    cfg.stateDir = f.dir.path();
    cfg.logf = f.log.logf();
    cfg.control = f.fake.control(f.dir.path());
    cfg.seatFile = seat;
    f.d = std::make_unique<Daemon>(std::move(cfg));
    f.d->Start();
  };
  build();
  EXPECT_EQ(f.d->Owner(), std::optional<uid_t>(1000));
  f.d->NoteOwner(0);  // root through sudo changes nothing
  EXPECT_EQ(f.d->Owner(), std::optional<uid_t>(1000));
  // uid 2 ("bin", home /bin) is an account with a home on every Debian.
  f.d->NoteOwner(2);
  EXPECT_EQ(f.d->Owner(), std::optional<uid_t>(2));
  EXPECT_NE(f.prefsFile().find("\"owner\": 2"), std::string::npos) << f.prefsFile();
  f.d->Stop();
  build();
  EXPECT_EQ(f.d->Owner(), std::optional<uid_t>(2));
  // A recorded account that no longer exists gives way to the seat's user,
  // and without a seat there is no owner.
  f.d->NoteOwner(4000000);
  EXPECT_EQ(f.d->Owner(), std::optional<uid_t>(1000));
  ASSERT_TRUE(files::WriteFileAtomic(seat, "ACTIVE_UID=0\n"));
  EXPECT_EQ(f.d->Owner(), std::nullopt);
  f.d->Stop();
}

TEST(DaemonTest, CorruptPreferencesAreMovedAsideNotLost) {
  for (std::string_view bad : {"{\"wantRunning\": fal", R"({"wantRunning": "no"})"}) {
    SCOPED_TRACE(bad);
    Fixture f;
    f.prefs(bad);
    f.loggedIn();
    f.build();
    f.d->Start();
    // The defaults apply (wanted up) ...
    EXPECT_EQ(f.d->State(), ServiceState::Starting);
    // ... and the user's file is kept beside, with a log line saying so.
    EXPECT_EQ(files::ReadFile(f.dir / "prefs.json.corrupt").value().value_or(""), bad);
    EXPECT_EQ(f.prefsFile(), "<none>");
    EXPECT_TRUE(f.log.Contains("moved it to " + (f.dir / "prefs.json.corrupt"))) << f.log.Lines().at(0);
    f.d->Stop();
  }
}

TEST(DaemonTest, PreferencesThatCannotBeSavedAreReported) {
  Fixture f;
  f.bring(ServiceState::Stopped);
  // A directory in the way of the temporary file.
  ASSERT_EQ(::mkdir((f.dir / "prefs.json.tmp").c_str(), 0700), 0);
  auto r = f.d->Up();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save preferences: ")) << r.error().message();
  ASSERT_NE(r.error().As<HTTPStatus>(), nullptr);
  EXPECT_EQ(r.error().As<HTTPStatus>()->code, 500);
  // The wish stays in memory and the tunnel comes up all the same.
  f.waitRuns(1);
  EXPECT_EQ(f.d->State(), ServiceState::Starting);
  EXPECT_TRUE(f.d->CurrentPrefs().wantRunning);
  EXPECT_FALSE(f.d->Down());
  EXPECT_EQ(f.d->State(), ServiceState::Stopped);
}

}  // namespace
}  // namespace qm::daemon
