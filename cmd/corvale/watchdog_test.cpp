// The service under a service manager: the real program started with
// NOTIFY_SOCKET and WATCHDOG_USEC reports that it is ready, sends
// keep-alives at a quarter of the interval and says that it stops.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"

extern char** environ;

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

TEST(DaemonNotifyTest, ServiceTellsTheServiceManagerReadyAliveAndStopping) {
  files::TempDir dir;
  const std::string sockPath = dir / "notify";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Each datagram's arrival time as the kernel took it: the spacing of the
  // keep-alives is then the sender's, however late this test reads them.
  int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);

  // A 400 ms interval: a keep-alive every 100 ms.
  std::vector<std::string> env = {"NOTIFY_SOCKET=" + sockPath, "WATCHDOG_USEC=400000"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("NOTIFY_SOCKET=") && !v.starts_with("WATCHDOG_")) env.emplace_back(v);
  }
  std::vector<std::string> args = {QM_CORVALE_BIN,  "daemon", "--state-dir", dir / "state", "--listen",
                                   "127.0.0.1:0", "--token-file", dir / "run/localapi.token"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, QM_CORVALE_BIN, nullptr, nullptr, argv.data(), envp.data()), 0);

  std::chrono::nanoseconds at{};  // when the last datagram arrived
  auto next = [fd, &at] {
    char buf[256];
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(timespec))];
    iovec iov{.iov_base = buf, .iov_len = sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) return std::string("<none>");
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        at = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
      }
    }
    return std::string(buf, static_cast<std::size_t>(n));
  };
  EXPECT_EQ(next(), "READY=1");
  EXPECT_EQ(next(), "WATCHDOG=1");
  auto first = at;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "WATCHDOG=1") << i;
  // Three more keep-alives, 100 ms apart.
  EXPECT_GE(at - first, 250ms);
  ::kill(pid, SIGTERM);
  // Keep-alives sent before the signal landed may still wait in the socket.
  std::string last;
  do {
    last = next();
  } while (last == "WATCHDOG=1");
  EXPECT_EQ(last, "STOPPING=1");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(fd);
}

}  // namespace
}  // namespace qm::corvale
