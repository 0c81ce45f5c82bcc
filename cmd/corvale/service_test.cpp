#include "cmd/corvale/service.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/files/files.h"
#include "internal/daemon/localapi/localclient.h"
#include "internal/files/tempdir.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

struct Outcome {
  int status;
  std::string out, err;
};

struct Host {
  files::TempDir root;
  std::shared_ptr<command::FakeRunner> runner = std::make_shared<command::FakeRunner>();
  unsigned euid = 0;
  std::string exe = "/opt/q/bin/corvale";
  std::string platform = "darwin";

  Outcome run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    Env env{out, err, logger::Logf(), [](std::string_view) { return std::string(); }};
    env.sys.runner = runner;
    env.sys.root = root.path();
    env.sys.euid = [this] { return euid; };
    env.sys.executable = [this]() -> errors::Expected<std::string> { return exe; };
    env.sys.platform = platform;
    int status = Main(env, args);
    return {status, out.str(), err.str()};
  }
  std::string file(const std::string& path) { return files::ReadFile(root.path() + path).value().value_or("<none>"); }
  bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(root.path() + path)); }
  void touch(const std::string& path) { ASSERT_TRUE(files::WriteFileAtomic(root.path() + path, "x")); }
};

TEST(ServiceCommandTest, InstallWritesTheLaunchdJobAndReloadsIt) {
  Host h;
  h.exe = "/Applications/Q & A.app/Contents/MacOS/corvale";
  h.touch(h.exe);
  Outcome o = h.run({"service", "install"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Installed and started the Quillmere service (starts at boot; log in /var/log/corvaled.log).\n");
  EXPECT_EQ(h.file("/Library/LaunchDaemons/dev.corvale.corvaled.plist"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "\t<dict>\n"
            "\t\t<key>Label</key>\n"
            "\t\t<string>dev.corvale.corvaled</string>\n"
            "\t\t<key>ProgramArguments</key>\n"
            "\t\t<array>\n"
            "\t\t\t<string>/Applications/Q &amp; A.app/Contents/MacOS/corvale</string>\n"
            "\t\t\t<string>daemon</string>\n"
            "\t\t\t<string>--state-dir</string>\n"
            "\t\t\t<string>/var/lib/corvaled</string>\n"
            "\t\t</array>\n"
            "\t\t<key>RunAtLoad</key>\n"
            "\t\t<true/>\n"
            "\t\t<key>KeepAlive</key>\n"
            "\t\t<true/>\n"
            "\t\t<key>StandardErrorPath</key>\n"
            "\t\t<string>/var/log/corvaled.log</string>\n"
            "\t</dict>\n"
            "</plist>\n");
  struct stat sb{};
  ASSERT_EQ(::stat((h.root.path() + "/Library/LaunchDaemons/dev.corvale.corvaled.plist").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);
  // Installing again reloads the job: bootout (its failure ignored), bootstrap.
  h.runner->On({"launchctl", "bootout", "system/dev.corvale.corvaled"}, {.err = "not loaded", .exitCode = 3});
  ASSERT_EQ(h.run({"service", "install"}).status, 0);
  const std::vector<std::string> once = {"launchctl bootout system/dev.corvale.corvaled",
                                         "launchctl bootstrap system /Library/LaunchDaemons/dev.corvale.corvaled.plist"};
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(h.runner->Lines(), twice);

  h.runner->On({"launchctl", "bootstrap", "system", "/Library/LaunchDaemons/dev.corvale.corvaled.plist"},
               {.out = "  Bootstrap failed: 5: Input/output error\n", .exitCode = 5});
  o = h.run({"service", "install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("quillmere: launchctl bootstrap: ")) << o.err;
  EXPECT_TRUE(o.err.ends_with(": Bootstrap failed: 5: Input/output error\n")) << o.err;
}

TEST(ServiceCommandTest, InstallOnLinuxWritesASystemdUnitAndTheTokenGroup) {
  Host h;
  h.platform = "linux";
  h.exe = "/opt/q 100%/corvale";
  h.touch(h.exe);
  h.runner->On({"getent", "group", "corvale"}, {.exitCode = 2});
  Outcome o = h.run({"service", "install"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(h.file("/etc/systemd/system/corvaled.service"),
            "[Unit]\nDescription=Quillmere\nWants=network-online.target\nAfter=network-online.target\n\n"
            "[Service]\nType=notify\nWatchdogSec=300\nEnvironment=QUILLMERE_HOST_NETWORK=1\nExecStart=\"/opt/q 100%%/corvale\" daemon --state-dir /var/lib/corvaled\nRestart=always\n"
            "StandardError=append:/var/log/corvaled.log\nUMask=0077\nLimitNOFILE=524288\n"
            "SystemCallFilter=~@obsolete\nSystemCallErrorNumber=ENOSYS\n\n[Install]\nWantedBy=multi-user.target\n");
  // The rescue process opens SSH for an emergency knock while the service is down.
  EXPECT_EQ(h.file("/etc/systemd/system/quillmere-rescue.service"),
            "[Unit]\nDescription=Quillmere rescue (opens SSH for a valid emergency key while the service is down)\n"
            "Wants=network-online.target\nAfter=network-online.target\n"
            // A host that cannot run it (no nftables) stops it after five
            // failed starts instead of restarting it for ever.
            "StartLimitIntervalSec=120\nStartLimitBurst=5\n\n"
            "[Service]\nEnvironment=QUILLMERE_HOST_NETWORK=1\nExecStart=\"/opt/q 100%%/corvale\" rescue --state-dir "
            "/var/lib/corvaled\nRestart=always\nRestartSec=5\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(h.runner->Lines(),
            (std::vector<std::string>{"getent group corvale", "groupadd --system corvale",
                                      "systemctl stop corvaled.service", "systemctl daemon-reload",
                                      "systemctl enable --now corvaled.service",
                                      "systemctl enable --now quillmere-rescue.service"}));

  // A path that would add lines to the unit is refused.
  h.exe = "/tmp/x\nExecStartPre=/bin/evil";
  h.touch(h.exe);
  o = h.run({"service", "install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("can't go into a systemd unit"), std::string::npos) << o.err;

  h.runner->Reset();
  h.exe = "/opt/q/corvale";
  o = h.run({"service", "uninstall"});
  EXPECT_EQ(o.out, "Removed the Quillmere service. This machine's keys stay in /var/lib/corvaled.\n");
  EXPECT_FALSE(h.exists("/etc/systemd/system/corvaled.service"));
  EXPECT_FALSE(h.exists("/etc/systemd/system/quillmere-rescue.service"));
  EXPECT_EQ(h.runner->Lines(),
            (std::vector<std::string>{"systemctl disable --now corvaled.service",
                                      "systemctl disable --now quillmere-rescue.service", "systemctl daemon-reload"}));
}

// The service runs its program as root: a program that someone other than
// root could change is refused before anything is written or run.
TEST(ServiceCommandTest, InstallRefusesAProgramOthersCanChange) {
  struct Case {
    const char* name;
    std::string path;  // the file or folder made unsafe
    unsigned uid, gid;
    mode_t mode;
    std::string why;
  };
  const Case cases[] = {
      {"program owned by a user", "/opt/q/bin/corvale", 1000, 0, 0755,
       "/opt/q/bin/corvale belongs to user 1000, not root"},
      {"program writable by others", "/opt/q/bin/corvale", 0, 0, 0757, "/opt/q/bin/corvale can be changed by every user"},
      {"program writable by a user's group", "/opt/q/bin/corvale", 0, 1000, 0775,
       "/opt/q/bin/corvale can be changed by its group"},
      {"folder owned by a user", "/opt/q/bin", 1000, 1000, 0755, "/opt/q/bin belongs to user 1000, not root"},
      {"folder writable by others up the path", "/opt", 0, 0, 01777, "/opt can be changed by every user"},
  };
  for (const char* platform : {"linux", "darwin"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(platform) + ": " + c.name);
      Host h;
      h.platform = platform;
      h.exe = "/opt/q/bin/corvale";
      h.touch(h.exe);
      const std::string at = h.root.path() + c.path;
      ASSERT_EQ(::chown(at.c_str(), c.uid, c.gid), 0);
      ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
      Outcome o = h.run({"service", "install"});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "quillmere: /opt/q/bin/corvale would run as root, but " + c.why +
                           ": install the program where only root can change it (for example /usr/local/bin)\n");
      EXPECT_TRUE(h.runner->Lines().empty());
      EXPECT_FALSE(h.exists("/etc/systemd/system/corvaled.service"));
      EXPECT_FALSE(h.exists("/Library/LaunchDaemons/dev.corvale.corvaled.plist"));
    }
  }
  // macOS administrators (group admin) own /Applications.
  Host h;
  h.exe = "/Applications/Quillmere.app/Contents/MacOS/corvale";
  h.touch(h.exe);
  ASSERT_EQ(::chown((h.root.path() + "/Applications").c_str(), 0, 80), 0);
  ASSERT_EQ(::chmod((h.root.path() + "/Applications").c_str(), 0775), 0);
  Outcome o = h.run({"service", "install"});
  EXPECT_EQ(o.status, 0) << o.err;
}

// A program the package manager installed is removed with it: uninstall
// refuses before it stops or removes anything. One that no package owns is
// removed as before.
TEST(UninstallCommandTest, APackagedProgramIsRemovedWithApt) {
  Host h;
  h.platform = "linux";
  h.exe = "/usr/bin/corvale";
  h.touch(h.exe);
  h.touch("/etc/systemd/system/corvaled.service");
  h.runner->On({"dpkg", "-S", "/usr/bin/corvale"}, {.out = "corvale: /usr/bin/corvale\n"});
  Outcome o = h.run({"uninstall", "--remove-keys"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "quillmere: /usr/bin/corvale belongs to the corvale package: remove it with `apt remove corvale`\n");
  EXPECT_EQ(h.runner->Lines(), (std::vector<std::string>{"dpkg -S /usr/bin/corvale"}));
  EXPECT_TRUE(h.exists("/usr/bin/corvale"));
  EXPECT_TRUE(h.exists("/etc/systemd/system/corvaled.service"));

  h.runner->Reset();
  h.runner->On({"dpkg", "-S", "/usr/bin/corvale"},
               {.err = "dpkg-query: no path found matching pattern /usr/bin/corvale\n", .exitCode = 1});
  o = h.run({"uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(h.exists("/usr/bin/corvale"));
  EXPECT_FALSE(h.exists("/etc/systemd/system/corvaled.service"));
}

// The service starts with the soft limit on open files at the hard one.
TEST(ServiceStartTest, RaisesTheOpenFilesLimitToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 2) GTEST_SKIP() << "no room below the hard limit";
  rlimit low{was.rlim_max / 2, was.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = raiseFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (std::pair<std::uint64_t, std::uint64_t>{low.rlim_cur, was.rlim_max}));
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
}

TEST(ServiceCommandTest, RefusalsAndStatus) {
  Host h;
  h.euid = 501;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  h.runner->On({"launchctl", "print", "system/dev.corvale.corvaled"}, {.exitCode = 113});
  const Case cases[] = {
      {{"service", "install"}, 1, "", "quillmere: run with sudo\n"},
      {{"service", "uninstall"}, 1, "", "quillmere: run with sudo\n"},
      {{"uninstall", "--remove-keys"}, 1, "", "quillmere: run with sudo\n"},
      {{"service"}, 1, "", "quillmere: usage: sudo corvale service install|uninstall|status\n"},
      {{"service", "restart"}, 1, "", "quillmere: unknown service command \"restart\"\n"},
      {{"service", "status"}, 0, "not installed\n", ""},
  };
  h.touch("/var/lib/corvaled/state.json");
  for (const Case& c : cases) {
    Outcome o = h.run(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(h.runner->Lines(), (std::vector<std::string>{"launchctl print system/dev.corvale.corvaled"}));
  EXPECT_TRUE(h.exists("/var/lib/corvaled/state.json"));
}

TEST(UninstallCommandTest, RemovesWhatWasInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string exe;
    bool keysGone;
    std::vector<std::string> extraCalls;
  };
  const Case cases[] = {
      {"bare executable", {}, "/opt/q/bin/corvale", false, {}},
      {"remove keys", {"--remove-keys"}, "/opt/q/bin/corvale", true, {}},
      {"single dash is not the flag", {"-remove-keys"}, "/opt/q/bin/corvale", false, {}},
      {"flag in second place is ignored", {"x", "--remove-keys"}, "/opt/q/bin/corvale", false, {}},
      {"app bundle", {}, "/Applications/Quillmere.app/Contents/MacOS/corvale", false,
       {"pkill -x quillmere-menu", "pkgutil --forget com.getquillmere.mac.pkg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.exe = c.exe;
    h.touch(c.exe);
    h.touch("/var/lib/corvaled/state.json");
    h.touch("/Library/LaunchDaemons/dev.corvale.corvaled.plist");
    h.touch("/opt/q/bin/other");
    std::filesystem::create_directories(h.root.path() + "/usr/local/bin");
    // One link whose target is gone, one that still resolves.
    std::filesystem::create_symlink(h.root.path() + "/gone", h.root.path() + "/usr/local/bin/quillmere");
    std::filesystem::create_symlink(h.root.path() + "/opt/q/bin/other", h.root.path() + "/usr/local/bin/corvale");

    std::vector<std::string> args = {"uninstall"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = h.run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Removed the Quillmere service. This Mac's keys stay in /var/lib/corvaled.\nQuillmere removed.\n");
    EXPECT_FALSE(h.exists("/Library/LaunchDaemons/dev.corvale.corvaled.plist"));
    EXPECT_FALSE(h.exists(c.exe));
    EXPECT_EQ(h.exists("/var/lib/corvaled/state.json"), !c.keysGone);
    EXPECT_FALSE(h.exists("/usr/local/bin/quillmere"));
    EXPECT_TRUE(h.exists("/usr/local/bin/corvale"));
    if (!c.extraCalls.empty()) {
      EXPECT_FALSE(h.exists("/Applications/Quillmere.app"));
    }
    std::vector<std::string> calls = {"launchctl bootout system/dev.corvale.corvaled"};
    calls.insert(calls.end(), c.extraCalls.begin(), c.extraCalls.end());
    EXPECT_EQ(h.runner->Lines(), calls);
  }
}

// The real service in a network namespace of its own: callers taking the
// tunnel up and down at once through the local API leave no interface
// behind after the last down, and the service ends on SIGTERM.
// A service that cannot start leaves the running one alone: a second one on
// the same state folder, or on the same local API address and token file,
// stops with a sentence and the first one's token files stay as they were.
// A program of another user on the address is named.
TEST(ServiceNetnsTest, ASecondServiceTouchesNothingOfTheRunningOne) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "setpriv", "python3"}}); !why.empty()) GTEST_SKIP() << why;
  files::TempDir dir;
  const std::string state = dir / "state", token = dir / "localapi.token", rootToken = dir / "localapi.root-token";
  netnstest::Lab lab("qmtwo");
  ASSERT_TRUE(lab.Add("n"));
  ASSERT_TRUE(lab.Add("m"));
  auto first = lab.Start("n", {QM_CORVALE_BIN, "daemon", "--state-dir", state, "--token-file", token});
  ASSERT_TRUE(first);
  ASSERT_TRUE(netnstest::Eventually([&] { return std::filesystem::exists(rootToken); }));
  const std::string tokens = files::ReadFile(token).value().value() + files::ReadFile(rootToken).value().value();
  const std::string log = files::ReadFile(state + "/daemon.log").value().value();
  auto daemon = [&](const std::string& ns, const std::string& stateDir) {
    return lab.Exec(ns, {"sh", "-c", "\"$0\" daemon --state-dir \"$1\" --token-file \"$2\" 2>&1; echo \"exit $?\"",
                         QM_CORVALE_BIN, stateDir, token})
        .value_or("?");
  };

  std::string same = daemon("n", state);
  EXPECT_NE(same.find("another corvale daemon is running"), std::string::npos) << same;
  EXPECT_NE(same.find("exit 1"), std::string::npos) << same;
  std::string other = daemon("n", dir / "other");
  EXPECT_NE(other.find(fmt::format("another corvale daemon is running (process {} holds 127.0.0.1:41113)", *first)),
            std::string::npos)
      << other;
  EXPECT_EQ(files::ReadFile(token).value().value_or("") + files::ReadFile(rootToken).value().value_or(""), tokens);
  EXPECT_EQ(files::ReadFile(state + "/daemon.log").value().value_or(""), log);
  EXPECT_TRUE(lab.Running(*first));

  // Another user's program holds the address in a namespace of its own.
  auto squatter = lab.Start("m", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                  "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',41113))\ns.listen()\n"
                                  "time.sleep(120)"});
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(netnstest::Eventually(
      [&] { return lab.Exec("m", {"ss", "-Hltn", "sport", "=", "41113"}).value_or("").find("41113") != std::string::npos; }));
  std::string taken = daemon("m", dir / "third");
  EXPECT_NE(taken.find(fmt::format("127.0.0.1:41113 is in use by process {} (python3, user nobody)", *squatter)),
            std::string::npos)
      << taken;
  EXPECT_EQ(files::ReadFile(token).value().value_or("") + files::ReadFile(rootToken).value().value_or(""), tokens);
}

TEST(ServiceNetnsTest, ConcurrentUpsAndDownsLeaveNoInterfaceAndSigtermEndsTheService) {
  using namespace std::chrono_literals;
  if (auto why = netnstest::Unavailable({.programs = {"ip"}, .tun = true}); !why.empty()) GTEST_SKIP() << why;
  files::TempDir dir;
  const std::string state = dir / "state", token = dir / "localapi.token";
  netnstest::Lab lab("qmsvc");
  ASSERT_TRUE(lab.Add("n"));
  // The coordination server, the service and every local API call share
  // the namespace (the HTTP client's worker thread starts in it).
  auto inside = lab.Enter("n");
  ASSERT_TRUE(inside);
  std::unique_ptr<coordtest::Server> coord;
  (*inside)->Run([&] {
    auto s = coordtest::Server::Start({.listen = "127.0.0.1:0", .hold = 2s});
    if (s) coord = std::move(*s);
  });
  ASSERT_TRUE(coord);
  const std::string key = coord->AddAuthKey();
  auto pid = lab.Start("n", {QM_CORVALE_BIN, "daemon", "--state-dir", state, "--token-file", token});
  ASSERT_TRUE(pid);
  auto log = [&] { return files::ReadFile(state + "/daemon.log").value_or(std::nullopt).value_or(""); };
  ASSERT_TRUE(netnstest::Eventually([&] { return std::filesystem::exists(token); })) << log();
  auto interfaces = [&] { return lab.Exec("n", {"ip", "-o", "link", "show"}).value_or("?"); };
  const daemon::LocalClient lc{.Addr = "127.0.0.1:41113", .TokenPath = token};

  std::string failure;
  (*inside)->Run([&] {
    if (auto r = lc.LoginWithKey(coord->URL(), key, "alpha"); !r) {
      failure = "login: " + r.error().message();
      return;
    }
    auto running = [&] {
      auto s = lc.Status();
      return s && s->backendState == daemon::kRunning;
    };
    if (!netnstest::Eventually(running)) {
      failure = "never Running";
      return;
    }
    if (interfaces().find("quillmere0") == std::string::npos) {
      failure = "no interface while Running: " + interfaces();
      return;
    }
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 16; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 rng(t);
        for (int i = 0; i < 6; ++i) {
          if (rng() % 2 != 0) {
            (void)lc.Up();
          } else {
            (void)lc.Down();
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    if (auto r = lc.Down(); !r) failure = "last down: " + r.error().message();
    auto s = lc.Status();
    if (!s || s->backendState != daemon::kStopped) failure += "; not Stopped after the last down";
  });
  ASSERT_EQ(failure, "") << log();
  // Down answers once the tunnel is gone: no interface is left.
  EXPECT_EQ(interfaces().find("quillmere0"), std::string::npos) << interfaces() << log();

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  EXPECT_TRUE(netnstest::Eventually([&] { return !lab.Running(*pid); })) << "the service did not end on SIGTERM\n" << log();
  EXPECT_NE(log().find("daemon stopped"), std::string::npos) << log();
  (*inside)->Run([&] { coord.reset(); });
}

}  // namespace
}  // namespace qm::corvale
