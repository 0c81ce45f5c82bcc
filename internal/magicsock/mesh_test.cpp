// Two nodes with WireGuard devices over their transports on loopback: a
// direct path, then the relay while direct datagrams are blocked.
#include <latch>

#include "internal/magicsock/mesh_test.h"
#include "testing/relayserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

netaddr::AddrPort local(std::uint8_t last, std::uint16_t port) {
  return netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, last), port);
}

TEST(Mesh, DirectOnLoopbackWithinTwoSeconds) {
  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  a.Start();
  b.Start();
  auto began = std::chrono::steady_clock::now();
  a.Meet(b, {local(1, b.conn->LocalPort())});
  b.Meet(a, {local(1, a.conn->LocalPort())});
  ASSERT_TRUE(testwait::Eventually([&] { return a.Path(b) == "direct" && b.Path(a) == "direct"; }, 2s))
      << a.Path(b) << " / " << b.Path(a);
  EXPECT_LE(std::chrono::steady_clock::now() - began, 2s);
  for (std::uint8_t i = 1; i <= 3; i++) {
    EXPECT_TRUE(carry(a, b, i));
    EXPECT_TRUE(carry(b, a, 100 + i));
  }
  for (const auto& s : a.conn->PeerStatus()) {
    EXPECT_EQ(s.endpoint, local(1, b.conn->LocalPort()));
    EXPECT_FALSE(s.lastRecv.IsZero());
  }
}

TEST(Mesh, FirstPacketsFlowAtOnceWhenBothSidesLearnOfEachOtherTogether) {
  // Two fresh nodes get each other from the same map at the same moment; the
  // keepalive starts a handshake on both sides, and the first packets, sent
  // right then, must not wait for WireGuard's 5 s handshake retry.
  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  a.Start();
  b.Start();
  auto aEps = std::vector{local(1, a.conn->LocalPort())}, bEps = std::vector{local(1, b.conn->LocalPort())};
  std::latch together(2);
  std::thread other([&] {
    together.arrive_and_wait();
    b.Meet(a, aEps, 25);
  });
  together.arrive_and_wait();
  a.Meet(b, bEps, 25);
  other.join();
  auto began = std::chrono::steady_clock::now();
  auto toB = ipPacket(a.tunnelIP, b.tunnelIP, 1), toA = ipPacket(b.tunnelIP, a.tunnelIP, 2);
  a.tun->Inject(toB);
  b.tun->Inject(toA);
  auto atB = b.tun->Take(2s);
  auto atA = a.tun->Take(2s);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(atB && *atB == toB) << "a's first packet was lost";
  EXPECT_TRUE(atA && *atA == toA) << "b's first packet was lost";
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(Mesh, RelayWhileDirectIsBlockedThenDirectAfterAPunch) {
  auto relay = relaytest::Server::Start();
  ASSERT_TRUE(relay) << relay.error().message();
  MeshNode a("a", "10.99.0.1"), b("b", "10.99.0.2");
  a.Start();
  b.Start();
  // Datagrams between the two transports are dropped on arrival.
  a.dropFromPort = b.conn->LocalPort();
  b.dropFromPort = a.conn->LocalPort();
  std::vector<netaddr::AddrPort> aEps = {local(1, a.conn->LocalPort()), local(2, a.conn->LocalPort())};
  std::vector<netaddr::AddrPort> bEps = {local(1, b.conn->LocalPort()), local(2, b.conn->LocalPort())};
  a.Meet(b, bEps);
  b.Meet(a, aEps);
  a.conn->SetRelay((*relay)->URL(), a.key.Hex());
  b.conn->SetRelay((*relay)->URL(), b.key.Hex());
  ASSERT_TRUE(testwait::Eventually([&] { return a.Path(b) == "relay" && b.Path(a) == "relay"; }, 5s))
      << a.Path(b) << " / " << b.Path(a);
  for (std::uint8_t i = 1; i <= 3; i++) {
    EXPECT_TRUE(carry(a, b, i));
    EXPECT_TRUE(carry(b, a, 100 + i));
  }
  EXPECT_EQ(a.Path(b), "relay");
  EXPECT_TRUE(a.conn->RelayStatus().connected);

  // Lift the block. A new endpoint order from the map restarts punching at
  // the next heartbeat; the punch brings the direct path back.
  a.dropFromPort = 0;
  b.dropFromPort = 0;
  std::reverse(aEps.begin(), aEps.end());
  std::reverse(bEps.begin(), bEps.end());
  a.conn->SetPeers({PeerConfig{b.key, b.discoKey.Public(), bEps}});
  b.conn->SetPeers({PeerConfig{a.key, a.discoKey.Public(), aEps}});
  ASSERT_TRUE(testwait::Eventually([&] { return a.Path(b) == "direct" && b.Path(a) == "direct"; }, 5s))
      << a.Path(b) << " / " << b.Path(a);
  EXPECT_TRUE(carry(a, b, 7));
  EXPECT_TRUE(carry(b, a, 8));
}

}  // namespace
}  // namespace qm::magicsock
