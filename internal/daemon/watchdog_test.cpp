#include "internal/daemon/watchdog.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/client/records/state.h"
#include "internal/clock/clock.h"
#include "internal/daemon/daemon.h"
#include "internal/files/files.h"
#include "internal/files/tempdir.h"
#include "internal/task/group.h"
#include "testing/wait/wait.h"

namespace qm::daemon {

// Holds the service lock for a test, until released or destroyed (so that a
// failed assertion does not leave the service stuck).
struct WatchdogTestPeer {
  struct Held {
    Daemon& d;
    bool held = true;
    explicit Held(Daemon& d) QM_NO_THREAD_SAFETY_ANALYSIS : d(d) { d.mu_.lock(); }
    void release() QM_NO_THREAD_SAFETY_ANALYSIS {
      if (held) d.mu_.unlock();
      held = false;
    }
    ~Held() { release(); }
  };
  static void setBeat(Daemon& d, std::int64_t unixNano) { d.beat_.store(unixNano); }
  static bool probing(Daemon& d) { return d.probing_.load(); }
};

namespace {

using namespace std::chrono_literals;

// A Unix datagram socket the test reads notifications from.
struct NotifySocket {
  int fd = -1;
  std::string name;  // as NOTIFY_SOCKET gives it
  explicit NotifySocket(std::string n) : name(std::move(n)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') addr.sun_path[0] = '\0';
    else len += 1;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { ::close(fd); }
  // The next datagram, or "<none>" after 10 s (or at once with dontWait).
  std::string next(bool dontWait = false) {
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, dontWait ? MSG_DONTWAIT : 0);
    return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
  }
};

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(NotifierTest, EnvironmentGivesSocketIntervalAndPeriod) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string socket;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds period;
  };
  const Case cases[] = {
      {"nothing set (launchd)", {}, "", 0ns, 30s},
      {"20 s interval", {{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "20000000"}}, "/run/n", 20s, 5s},
      {"600 s interval", {{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "600000000"}}, "/run/n", 600s, 30s},
      {"for this process", {{"NOTIFY_SOCKET", "@n"}, {"WATCHDOG_USEC", "8000000"}, {"WATCHDOG_PID", "4242"}},
       "@n", 8s, 2s},
      {"for another process", {{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "8000000"}, {"WATCHDOG_PID", "1"}},
       "/run/n", 0ns, 30s},
      {"unreadable interval", {{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "5s"}}, "/run/n", 0ns, 30s},
      {"interval without socket", {{"WATCHDOG_USEC", "8000000"}}, "", 0ns, 30s},
  };
  for (const auto& c : cases) {
    notifier n = notifierFromEnv(envOf(c.env), 4242);
    EXPECT_EQ(n.socket, c.socket) << c.name;
    EXPECT_EQ(n.interval, c.interval) << c.name;
    EXPECT_EQ(watchdogPeriod(n), c.period) << c.name;
  }
}

TEST(NotifierTest, SendsDatagramsToPathAndAbstractSockets) {
  files::TempDir dir;
  NotifySocket path(dir / "notify");
  NotifySocket abstract("@qm-notify-test-" + std::to_string(::getpid()));
  for (NotifySocket* s : {&path, &abstract}) {
    notifier n{.socket = s->name};
    ASSERT_TRUE(n.notify("READY=1")) << s->name;
    ASSERT_TRUE(n.notify("WATCHDOG=1")) << s->name;
    EXPECT_EQ(s->next(), "READY=1") << s->name;
    EXPECT_EQ(s->next(), "WATCHDOG=1") << s->name;
  }
  EXPECT_TRUE(notifier{}.notify("READY=1")) << "no socket: nothing to do";
  EXPECT_FALSE(notifier{.socket = dir / "absent"}.notify("READY=1"));
}

// A control client whose tunnel runs until stopped.
ControlClient blockingControl() {
  ControlClient c;
  c.run = [](const task::Context& ctx, const client::Options&) -> errors::Expected<void> {
    ctx.Wait();
    return {};
  };
  return c;
}

struct Fixture {
  files::TempDir dir;
  clock::FakeClock clk;
  logger::Recorder log;
  std::map<std::string, std::string> env;
  std::promise<int> exited;
  std::unique_ptr<Daemon> d;

  // registered: a node token; up: the user wants the tunnel.
  void start(bool registered, bool up) {
    if (registered) {
      client::State st;
      st.serverUrl = "https://ctl.test";
      st.nodeToken = "tok";
      ASSERT_TRUE(client::SaveState(dir.path(), st));
    }
    ASSERT_TRUE(files::WriteFileAtomic(dir / "prefs.json", up ? R"({"wantRunning":true})" : R"({"wantRunning":false})"));
    d = std::make_unique<Daemon>(DaemonConfig{.stateDir = dir.path(),
                                              .logf = log.logf(),
                                              .control = blockingControl(),
                                              .clk = &clk,
                                              .getenv = envOf(env),
                                              .exitProcess = [this](int status) { exited.set_value(status); }});
    d->Start();
  }
};

TEST(WatchdogTest, TunnelHeartbeatCountsOnlyWhileTheTunnelShouldRun) {
  struct Case {
    const char* name;
    bool registered, up;
    ServiceState state;
    bool unhealthyWhenOld;
  };
  const Case cases[] = {
      {"running", true, true, ServiceState::Starting, true},
      {"stopped", true, false, ServiceState::Stopped, false},
      {"needs login", false, true, ServiceState::NeedsLogin, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.start(c.registered, c.up);
    ASSERT_EQ(f.d->State(), c.state) << c.name;
    task::Context ctx;
    WatchdogTestPeer::setBeat(*f.d, f.clk.Now().UnixNano());
    f.clk.Advance(3min);
    EXPECT_FALSE(f.d->health(ctx, f.clk.Now(), 10s)) << c.name << ": a beat exactly 3 minutes old";
    f.clk.Advance(1s);
    auto reason = f.d->health(ctx, f.clk.Now(), 10s);
    ASSERT_EQ(reason.has_value(), c.unhealthyWhenOld) << c.name;
    if (reason) {
      std::time_t secs = f.clk.Now().Add(-181s).Unix();
      std::tm tm{};
      ::localtime_r(&secs, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      EXPECT_EQ(reason->message(), std::string("the tunnel loop hasn't made progress since ") + stamp);
    }
    f.d->Stop();
  }
}

TEST(WatchdogTest, LockHeldForGoodEndsTheProcessAfterFiveMinutes) {
  Fixture f;
  f.start(false, false);
  auto [ctx, cancel] = task::WithCancel(task::Context());
  task::Group g;
  auto held = std::make_unique<WatchdogTestPeer::Held>(*f.d);
  g.Go([&f, ctx](const task::Context&) { f.d->Watchdog(ctx, true); });
  auto exited = f.exited.get_future();
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(30s);  // the first check waits for the lock for 10 s
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(10s);
  // Later checks answer at once: the first probe still waits.
  for (int t = 60; t <= 330; t += 30) {
    ASSERT_TRUE(f.clk.WaitForWaiters(1)) << t;
    f.clk.Advance(t == 60 ? 20s : 30s);
  }
  ASSERT_TRUE(f.clk.WaitForWaiters(1)) << "still running at 330 s, 4m50s after the first unhealthy check";
  EXPECT_EQ(exited.wait_for(0s), std::future_status::timeout);
  f.clk.Advance(30s);
  ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exited.get(), 1);
  held.reset();
  g.Stop();
  cancel();
  EXPECT_EQ(f.log.Lines(), (std::vector<std::string>{
                               "watchdog: unhealthy: the service lock has been held for over 10s",
                               "watchdog: unhealthy for 5m20s (the service lock has been held since an earlier "
                               "check); exiting so the service manager restarts the service",
                           }));
}

TEST(WatchdogTest, KeepAlivesStopWhileTheLockIsHeldAndResumeAfter) {
  files::TempDir sockDir;
  NotifySocket sock(sockDir / "notify");
  Fixture f;
  f.env = {{"NOTIFY_SOCKET", sock.name}, {"WATCHDOG_USEC", "120000000"}};  // 30 s period
  f.start(false, false);
  auto [ctx, cancel] = task::WithCancel(task::Context());
  task::Group g;
  g.Go([&f, ctx](const task::Context&) { f.d->Watchdog(ctx, true); });
  EXPECT_EQ(sock.next(), "READY=1");
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(30s);
  EXPECT_EQ(sock.next(), "WATCHDOG=1");

  // Held for 12 s from just before the second check.
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  auto held = std::make_unique<WatchdogTestPeer::Held>(*f.d);
  f.clk.Advance(30s);
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(10s);
  ASSERT_TRUE(f.log.WaitFor("watchdog: unhealthy: the service lock has been held for over 10s", 10s));
  ASSERT_TRUE(f.clk.WaitForWaiters(1));
  f.clk.Advance(2s);
  held.reset();
  EXPECT_TRUE(testwait::Eventually([&] { return !WatchdogTestPeer::probing(*f.d); }));
  f.clk.Advance(18s);
  EXPECT_EQ(sock.next(), "WATCHDOG=1");
  ASSERT_TRUE(f.log.WaitFor("watchdog: healthy again", 10s));
  cancel();
  EXPECT_EQ(sock.next(), "STOPPING=1");
  g.Stop();
  EXPECT_EQ(sock.next(true), "<none>") << "nothing was sent while unhealthy";
  EXPECT_EQ(f.exited.get_future().wait_for(0s), std::future_status::timeout);
}

}  // namespace
}  // namespace qm::daemon
