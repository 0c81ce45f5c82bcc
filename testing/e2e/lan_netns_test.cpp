// LAN game forwarding between machines of the mesh: a game on a's LAN
// broadcasts, and b, which a's map names as a LAN peer, receives a copy
// through the tunnel at its mesh address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/e2e/mesh.h"

namespace qm::e2e {
namespace {

struct datagram {
  std::string from;
  std::string payload;
};

// The next datagram within limit, if one comes.
std::optional<datagram> receive(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[2048];
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return datagram{fmt::format("{}:{}", ip, ntohs(sa.sin_port)), std::string(buf, std::size_t(n))};
}

TEST_F(MeshTest, LANGameBroadcastsReachALANPeerThroughTheMesh) {
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  ASSERT_FALSE(HasFailure());
  const std::string aAddr = a.state().ipv4, bAddr = b.state().ipv4;
  coord_->Feature().SetLANPeers(a.state().nodeId, {bAddr});
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Ping(bAddr)) << logs();
  ASSERT_TRUE(testwait::Eventually(
      [&] { return a.logged("lan games: on, carrying this machine's broadcasts to 1 machines"); }, 10s))
      << logs();
  EXPECT_FALSE(b.logged("lan games: on")) << "b's map names no LAN peer";

  // Listeners on b's mesh address: a game's port and a denied one. The
  // original broadcasts reach b's LAN side too, but not these sockets.
  int game = -1, denied = -1;
  ASSERT_TRUE(lab_->Run("b", [&] {
    game = netnstest::UDPSocket(bAddr, 27015);
    denied = netnstest::UDPSocket(bAddr, 137);
  }));
  ASSERT_TRUE(game >= 0 && denied >= 0);
  struct closer {
    int a, b;
    ~closer() {
      ::close(a);
      ::close(b);
    }
  } tidy{game, denied};

  // The game on a broadcasts from its LAN address: first on the denied
  // port, then on its own.
  const std::string payload = "game lobby \x01\x02\xff";
  ASSERT_TRUE(lab_->Run("a", [&] {
    int s = netnstest::UDPSocket(a.underlay(), 40000);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    to.sin_port = htons(137);
    EXPECT_GT(::sendto(s, "denied", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    to.sin_port = htons(27015);
    EXPECT_GT(::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(s);
  }));

  // Received on b as an ordinary datagram (so with a valid checksum) from
  // a's mesh address and the game's port, once; nothing on the denied port,
  // which was sent first along the same way.
  auto got = receive(game, 10s);
  ASSERT_TRUE(got) << logs();
  EXPECT_EQ(got->from, aAddr + ":40000");
  EXPECT_EQ(got->payload, payload);
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = a.status();
        return s && s->lanGames == "this machine's broadcasts go to 1 machines (1 so far)";
      },
      10s))
      << (a.status() ? a.status()->lanGames : "no status") << logs();
  EXPECT_FALSE(receive(game, 0ms)) << "a second copy";
  EXPECT_FALSE(receive(denied, 0ms)) << "a denied port was carried";
}

}  // namespace
}  // namespace qm::e2e
