#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/daemon/server.h"

namespace qm::daemon {
namespace {

std::string addrOf(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

// The caller of a real loopback connection is found through the kernel's
// tables: here it is this test program, which is the app only when the
// installed path names it.
TEST(LinuxAppCheck, FindsTheProgramAtTheOtherEndOfALoopbackConnection) {
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{.sin_family = AF_INET};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(srv, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);

  // As the server sees the request: the caller's address and its own.
  std::string remote = addrOf(conn, true), local = addrOf(conn, false);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  auto check = LinuxAppCheck(self);
  auto exe = check.callerExe(remote, local);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, self);
  EXPECT_TRUE(check.installedApp(*exe));
  EXPECT_FALSE(LinuxAppCheck("/usr/lib/quillmere/desktop").installedApp(*exe));
  EXPECT_FALSE(LinuxAppCheck("").installedApp(""));

  // The two ends swapped name no connection of a caller.
  EXPECT_FALSE(check.callerExe("127.0.0.1:1", local));
  EXPECT_FALSE(check.callerExe("not-an-address", local));
  close(conn);
  close(cli);
  close(srv);
}

}  // namespace
}  // namespace qm::daemon
