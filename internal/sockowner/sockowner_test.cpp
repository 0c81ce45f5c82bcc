#include "internal/sockowner/sockowner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/sockowner/socknames_test.h"

namespace qm::sockowner {
namespace {

constexpr uid_t kNobody = 65534;

// A socket made as `uid` (the kernel records the creator's file-system
// user, which this thread alone switches for the call).
int socketAs(uid_t uid, int type) {
  setfsuid(uid);
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  setfsuid(0);
  return fd;
}

std::uint16_t bindTo(int fd, const char* ip) {
  sockaddr_in sa{.sin_family = AF_INET};
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 0;
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

class SockOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make sockets as another user";
  }
};

// The server side of a loopback connection learns the user that made the
// caller's socket, whoever holds it now; a connection that does not exist
// is an error, not a user.
TEST_F(SockOwner, TCPEndIsTheCallersUser) {
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(bindTo(srv, "127.0.0.1"), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);

  for (uid_t uid : {kNobody, uid_t{0}}) {
    int cli = socketAs(uid, SOCK_STREAM);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    int conn = accept(srv, nullptr, nullptr);
    auto end = TCPEnd(NameOf(conn, End::kPeer), NameOf(conn, End::kLocal));
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->uid, uid);
    struct stat st{};
    fstat(cli, &st);
    EXPECT_EQ(end->inode, st.st_ino);
    // The server's own end of the same connection is root's.
    auto ours = TCPEnd(NameOf(conn, End::kLocal), NameOf(conn, End::kPeer));
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->uid, 0u);
    close(conn);
    close(cli);
  }
  EXPECT_FALSE(TCPEnd("127.0.0.1:1", NameOf(srv, End::kLocal)));
  EXPECT_FALSE(TCPEnd("nowhere", "127.0.0.1:1"));
  close(srv);
}

// The receiver of a port is the socket the kernel would hand a new
// connection or datagram: the one bound to the address before a wildcard,
// never a UDP socket connected to one peer.
TEST_F(SockOwner, ReceiverIsTheSocketThatWouldTakeIt) {
  // TCP: a wildcard listener of root on one port, nobody's listener on
  // 127.0.0.2 on another.
  int wild = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = bindTo(wild, "0.0.0.0");
  ASSERT_NE(port, 0);
  ASSERT_EQ(listen(wild, 1), 0);
  int specific = socketAs(kNobody, SOCK_STREAM);
  std::uint16_t sport = bindTo(specific, "127.0.0.2");
  ASSERT_NE(sport, 0);
  ASSERT_EQ(listen(specific, 1), 0);

  // UDP: root's socket on 127.0.0.3 connected to one peer, and nobody's
  // unconnected wildcard socket on the same port.
  int one = 1;
  int conn = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  setsockopt(conn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::uint16_t uport = bindTo(conn, "127.0.0.3");
  ASSERT_NE(uport, 0);
  sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(9)};
  inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
  ASSERT_EQ(connect(conn, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  int udp = socketAs(kNobody, SOCK_DGRAM);
  setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(uport)};
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);

  struct Case {
    Proto proto;
    const char* ip;
    std::uint16_t port;
    std::optional<uid_t> uid;
  } cases[] = {
      {Proto::kTCP, "127.0.0.2", sport, kNobody},
      {Proto::kTCP, "127.0.0.1", sport, std::nullopt},
      {Proto::kTCP, "127.0.0.1", port, 0},
      {Proto::kTCP, "10.9.9.9", port, 0},
      {Proto::kUDP, "127.0.0.3", uport, kNobody},
      {Proto::kUDP, "127.0.0.3", sport, std::nullopt},
  };
  for (const auto& c : cases) {
    auto addr = ParseAddress(c.ip, c.port);
    ASSERT_TRUE(addr);
    auto got = Receiver(c.proto, *addr);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.uid.has_value()) << c.ip << ":" << c.port;
    if (c.uid) {
      EXPECT_EQ((*got)->uid, *c.uid) << c.ip << ":" << c.port;
    }
  }
  close(conn);
  close(udp);
  close(specific);
  close(wild);
}

TEST_F(SockOwner, HolderNamesTheProcess) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct stat st{};
  fstat(fd, &st);
  auto p = Holder(st.st_ino);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, getpid());
  EXPECT_FALSE(p->name.empty());
  EXPECT_FALSE(Holder(0));
  close(fd);
}

// A secret goes only to a service of root or of this user: a port that
// another user took first is refused, before the token is sent and, for a
// connected socket, by the connection's own far end.
TEST_F(SockOwner, OnlyRootOrOneselfIsSentASecret) {
  for (uid_t uid : {kNobody, uid_t{0}}) {
    int srv = socketAs(uid, SOCK_STREAM);
    std::uint16_t port = bindTo(srv, "127.0.0.1");
    ASSERT_EQ(listen(srv, 1), 0);
    const std::string addr = fmt::format("127.0.0.1:{}", port);
    int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    auto listener = ServedByRootOrSelf(addr);
    auto peer = PeerIsRootOrSelf(cli);
    if (uid == 0) {
      EXPECT_TRUE(listener) << listener.error().message();
      EXPECT_TRUE(peer) << peer.error().message();
    } else {
      const std::string refused = fmt::format(
          "the program on {} is not the Quillmere service (it runs as user nobody): the token was not sent to it", addr);
      ASSERT_FALSE(listener);
      EXPECT_EQ(listener.error().message(), refused);
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error().message(), refused);
    }
    close(cli);
    close(srv);
  }
}

TEST(SockOwnerParse, Endpoints) {
  EXPECT_TRUE(ParseEndpoint("127.0.0.1:41113"));
  auto v6 = ParseEndpoint("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->v6);
  EXPECT_EQ(v6->port, 80);
  for (auto bad : {"127.0.0.1", "::1:80", "127.0.0.1:70000", "host:80", "127.0.0.1:8x"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::sockowner
