#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/daemon/server.h"
#include "internal/sockowner/socknames_test.h"

namespace qm::daemon {
namespace {

// A listening socket on a free loopback port; its address in sa.
int loopbackListener(sockaddr_in& sa) {
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  sa = sockaddr_in{.sin_family = AF_INET};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(srv, 1) != 0 ||
      getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(srv);
    return -1;
  }
  return srv;
}

// The caller's user is the one who made its socket: a child that becomes
// nobody before it connects is told apart from this (root) process.
TEST(LinuxAppCheck, TellsTheCallersUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  sockaddr_in sa{};
  int srv = loopbackListener(sa);
  ASSERT_GE(srv, 0);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    int cli = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) _exit(1);
    char b;
    (void)read(cli, &b, 1);  // until the parent is done
    _exit(0);
  }
  int conn = accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  using sockowner::End;
  auto uid = LinuxAppCheck().callerUID(sockowner::NameOf(conn, End::kPeer), sockowner::NameOf(conn, End::kLocal));
  close(conn);
  close(srv);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(uid) << uid.error().message();
  EXPECT_EQ(*uid, 65534u);
}

}  // namespace
}  // namespace qm::daemon
