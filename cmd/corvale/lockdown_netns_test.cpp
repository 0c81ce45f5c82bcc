// Lockdown end to end: a server namespace runs the service and Debian's
// sshd; an administrator's node beside it and a third machine outside the
// mesh. A trial that nobody confirms is undone by the service; a confirmed
// lockdown keeps the mesh in and sshd's plain TCP out; an emergency knock
// opens SSH for its sender alone; with the service killed the rescue
// process still opens SSH; with the service killed during a trial, the
// helper outside it undoes the trial.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/corvale/lockdown.h"
#include "cmd/corvale/node_test.h"
#include "internal/client/records/state.h"
#include "internal/files/files.h"
#include "internal/lockdown/linux.h"
#include "internal/lockdown/rescue.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

// A TCP connection to to:port from the namespace, from `from` when given;
// true once it is established within the limit.
bool connects(netnstest::Lab& lab, const std::string& ns, const std::string& to, int port, const std::string& from = "",
              std::chrono::milliseconds limit = 700ms) {
  bool ok = false;
  (void)lab.Run(ns, [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (!from.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        ::close(fd);
        return;
      }
    }
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &dst.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  });
  return ok;
}

// Whether a rollback file of the outside undo waits in the state folder.
bool rollbackPending(const std::string& stateDir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(stateDir, ec)) {
    if (e.path().filename().string().starts_with(lockdown::kRollbackPrefix)) return true;
  }
  return false;
}

TEST(LockdownNetnsTest, LockdownKnocksRescueAndRollback) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "sh", "mount", "ssh-keygen"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "openssh-server is not installed";
#ifndef QM_TEST_LOCKDOWN_TIMES
  GTEST_SKIP() << "needs the lockdown waits of a test build: configure with -DQM_TEST_LOCKDOWN_TIMES=ON";
#endif
  // Short waits: an 8 s trial (long enough for `on` and `confirm` to follow
  // each other on a loaded machine), knocks taken at once, the outside
  // rollback 2 s after the service's own.
  ::setenv(std::string(kLockdownTimesEnv).c_str(), "trial=8s,knock-delay=0s,slack=2s", 1);

  NodeDirs srvDirs, admDirs;
  files::TempDir sshDir;
  netnstest::Lab lab("qmld");
  const std::vector<std::string> names = {"srv", "adm", "far"};
  ASSERT_TRUE(lab.Star("out", names, "10.98"));
  const std::string srvIP = "10.98.1.2", admIP = "10.98.2.2", farIP = "10.98.3.2";
  auto started = lab.Within("out", [] { return coordtest::Server::Start({.listen = "10.98.0.1:0", .hold = 2s}); });
  ASSERT_TRUE(started) << started.error().message();
  auto coord = std::move(*started);
  const std::string authKey = coord->AddAuthKey();

  // Debian's sshd on every address of the server, with a /run of its own.
  ASSERT_TRUE(lab.Exec("srv", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", sshDir / "hostkey"}));
  ASSERT_TRUE(lab.Start("srv", {"sh", "-c",
                                "mount -t tmpfs qmsshd /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f "
                                "/dev/null -o HostKey=\"$0\" -o ListenAddress=0.0.0.0:22 -o PidFile=none",
                                sshDir / "hostkey"}));

  auto startDaemon = [&](NodeDirs& d, const std::string& ns) -> pid_t {
    std::filesystem::create_directories(d.run());
    std::filesystem::remove(d.run() + "/localapi.token");
    auto pid = lab.Start(ns, inNode(d.run(), {"daemon", "--state-dir", d.state()}));
    EXPECT_TRUE(pid);
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(d.run() + "/localapi.token"); }, 30s));
    return pid ? *pid : -1;
  };
  auto cmd = [&](NodeDirs& d, const std::string& ns, std::vector<std::string> args) -> std::string {
    auto r = lab.Exec(ns, inNode(d.run(), std::move(args)));
    return r ? *r : "failed: " + r.error().message();
  };
  auto logOf = [&](NodeDirs& d) {
    return "\n--- log ---\n" + files::ReadFile(d.state() + "/daemon.log").value_or(std::nullopt).value_or("");
  };
  auto tableLoaded = [&] { return static_cast<bool>(lab.Exec("srv", {"nft", "list", "table", "inet", "quillmere_lockdown"})); };

  pid_t srvPid = startDaemon(srvDirs, "srv");
  startDaemon(admDirs, "adm");
  for (auto [d, ns] : {std::pair{&srvDirs, "srv"}, std::pair{&admDirs, "adm"}}) {
    std::string o = cmd(*d, ns, {"up", "--auth-key", authKey, "--server", coord->URL(), "--hostname", ns});
    ASSERT_TRUE(o.starts_with("Connected as ")) << o << logOf(*d);
  }
  const std::string srvMesh = client::LoadState(srvDirs.state()).value.ipv4;
  ASSERT_TRUE(Eventually([&] { return connects(lab, "adm", srvMesh, 22); })) << logOf(srvDirs);
  EXPECT_TRUE(connects(lab, "far", srvIP, 22));

  // A trial nobody confirms is undone by the service after 8 s.
  std::string on;
  ASSERT_TRUE(Eventually([&] {
    on = cmd(srvDirs, "srv", {"lockdown", "on"});
    return on.starts_with("Lockdown is on for a trial");
  })) << on << logOf(srvDirs);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(on, m, std::regex("qmk_[A-Z2-7-]{65}"))) << on;
  const std::string key = m[0];
  EXPECT_TRUE(tableLoaded());
  EXPECT_FALSE(connects(lab, "far", srvIP, 22));
  EXPECT_TRUE(Eventually([&] { return !tableLoaded(); }, 15s)) << logOf(srvDirs);
  EXPECT_NE(logOf(srvDirs).find("lockdown: not confirmed within 8s; undoing it"), std::string::npos);
  EXPECT_TRUE(connects(lab, "far", srvIP, 22));

  // Confirmed: the mesh reaches sshd, the plain network does not.
  on = cmd(srvDirs, "srv", {"lockdown", "on"});
  ASSERT_TRUE(on.starts_with("Lockdown is on for a trial")) << on << logOf(srvDirs);
  EXPECT_EQ(on.find("qmk_"), std::string::npos);  // the key is shown once
  EXPECT_TRUE(rollbackPending(srvDirs.state())) << logOf(srvDirs);
  EXPECT_EQ(cmd(srvDirs, "srv", {"lockdown", "confirm"}), "Lockdown confirmed: it stays on.\n");
  // Confirmed: nothing is left to undo it. The service's own trial timer
  // ended with the confirmation, and the outside rollback acts only on its
  // file, which is gone.
  EXPECT_FALSE(rollbackPending(srvDirs.state())) << logOf(srvDirs);
  EXPECT_TRUE(tableLoaded()) << logOf(srvDirs);
  EXPECT_TRUE(connects(lab, "adm", srvMesh, 22)) << logOf(srvDirs);
  EXPECT_FALSE(connects(lab, "adm", srvIP, 22));
  EXPECT_FALSE(connects(lab, "far", srvIP, 22));
  std::string status = cmd(srvDirs, "srv", {"lockdown", "status"});
  EXPECT_NE(status.find("Lockdown: on since"), std::string::npos) << status;
  EXPECT_NE(status.find("22/tcp\tsshd\tblocked"), std::string::npos) << status;

  // A knock from the administrator's machine opens SSH for its address only.
  std::string o = cmd(admDirs, "adm", {"emergency", "open", srvIP, "--key", key, "--ip", admIP});
  EXPECT_TRUE(o.starts_with("SSH is open for " + admIP + " for 15 minutes; connect now.\n")) << o;
  EXPECT_TRUE(Eventually([&] { return connects(lab, "adm", srvIP, 22); }, 5s)) << logOf(srvDirs);
  EXPECT_FALSE(connects(lab, "far", srvIP, 22));
  auto set = lab.Exec("srv", {"nft", "list", "set", "inet", "quillmere_lockdown", "emergency4"});
  EXPECT_TRUE(set && std::regex_search(*set, std::regex(admIP + " timeout 15m expires 1[45]m"))) << (set ? *set : "");
  // Signed for another address: refused.
  o = cmd(admDirs, "adm", {"emergency", "open", srvIP, "--key=" + key, "--ip", farIP});
  EXPECT_TRUE(Eventually([&] { return logOf(srvDirs).find("knock signed for another address") != std::string::npos; }, 5s));
  EXPECT_FALSE(connects(lab, "far", srvIP, 22));

  // The rescue process takes knocks while the service is gone.
  const std::string rescueLog = srvDirs.dir / "rescue.log";
  ASSERT_TRUE(lab.Start("srv", {"sh", "-c", "exec \"$0\" rescue --state-dir \"$1\" 2>>\"$2\"", QM_CORVALE_BIN,
                                srvDirs.state(), rescueLog}));
  ASSERT_TRUE(Eventually([&] { return lockdown::rescueState(srvDirs.state(), clock::System().Now()) == "active"; }, 25s))
      << files::ReadFile(rescueLog).value_or(std::nullopt).value_or("");
  ASSERT_EQ(::kill(srvPid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return !lab.Running(srvPid); }, 5s));
  EXPECT_TRUE(tableLoaded());
  // The port is free now: the rescue process takes it at its next try and
  // says so at its next status.
  ASSERT_TRUE(Eventually([&] {
    auto st = lockdown::readRescueStatus(srvDirs.state());
    return st && st->listening;
  }, 30s)) << files::ReadFile(rescueLog).value_or(std::nullopt).value_or("");
  o = cmd(admDirs, "far", {"emergency", "open", srvIP, "--key", key, "--ip", farIP});
  EXPECT_TRUE(o.starts_with("SSH is open for " + farIP)) << o;
  EXPECT_TRUE(Eventually([&] { return connects(lab, "far", srvIP, 22); }, 5s))
      << files::ReadFile(rescueLog).value_or(std::nullopt).value_or("");
  EXPECT_NE(files::ReadFile(rescueLog).value_or(std::nullopt).value_or("").find(
                "rescue: emergency key used: SSH (port [22]) is open for " + farIP + " for 15m0s"),
            std::string::npos);

  // Back up, off and on again; a trial whose service is killed is undone by
  // the helper outside it.
  srvPid = startDaemon(srvDirs, "srv");
  EXPECT_TRUE(tableLoaded());
  ASSERT_TRUE(Eventually([&] {
    o = cmd(srvDirs, "srv", {"lockdown", "off"});
    return o == "Lockdown is off.\n";
  })) << o << logOf(srvDirs);
  EXPECT_FALSE(tableLoaded());
  ASSERT_TRUE(Eventually([&] {
    on = cmd(srvDirs, "srv", {"lockdown", "on", "--web"});
    return on.starts_with("Lockdown is on for a trial");
  })) << on << logOf(srvDirs);
  ASSERT_EQ(::kill(srvPid, SIGKILL), 0);
  EXPECT_TRUE(tableLoaded());
  EXPECT_TRUE(Eventually([&] { return !tableLoaded(); }, 20s)) << logOf(srvDirs);
  EXPECT_TRUE(connects(lab, "far", srvIP, 22));
  ::unsetenv(std::string(kLockdownTimesEnv).c_str());
}

}  // namespace
}  // namespace qm::corvale
