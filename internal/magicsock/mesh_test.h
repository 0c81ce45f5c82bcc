// Two mesh nodes for end-to-end tests: a WireGuard device on an in-memory TUN
// over a transport each, configured the way the engine does it (the peer's
// endpoint is its node key in hex).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/magicsock/magicsock.h"
#include "internal/magicsock/rig_test.h"
#include "internal/tun/memory.h"
#include "internal/wg/crypto.h"
#include "internal/wg/device.h"
#include "internal/wg/ippacket_test.h"

namespace qm::magicsock::testutil {

using namespace std::chrono_literals;

using wg::testutil::ipPacket;

struct MeshNode {
  std::string name, tunnelIP;
  wg::Key priv = wg::GeneratePrivateKey();
  Key key;
  disco::Key discoKey = *disco::GenerateKey();
  logger::Recorder log;
  std::shared_ptr<tun::Memory> tun = std::make_shared<tun::Memory>();
  std::unique_ptr<Conn> conn;
  std::unique_ptr<wg::Device> dev;
  // Sources whose datagrams the transport drops (by port), while set.
  std::atomic<std::uint16_t> dropFromPort{0};
  // The default gateway, for a port mapper; none when unset.
  std::function<errors::Expected<netaddr::Addr>()> gateway;

  MeshNode(std::string n, std::string ip) : name(std::move(n)), tunnelIP(std::move(ip)) {
    auto pub = wg::PublicKey(priv);
    std::copy(pub.begin(), pub.end(), key.bytes.begin());
  }
  ~MeshNode() { Stop(); }

  // Makes the transport (on the calling thread, so in its network namespace)
  // and the device.
  void Start(std::uint16_t port = 0) {
    Options o;
    o.Port = port;
    o.NodeKey = key;
    o.DiscoKey = discoKey;
    o.Logf = log.logf();
    o.DropRecv = [this](netaddr::AddrPort src) { return dropFromPort != 0 && src.port() == dropFromPort; };
    o.Gateway = gateway;
    auto c = Conn::New(o);
    ASSERT_TRUE(c) << c.error().message();
    conn = std::move(*c);
    wg::Options wo;
    wo.workers = 2;
    dev = std::make_unique<wg::Device>(tun, conn->Bind(), wg::Logger{}, wo);
    ASSERT_TRUE(dev->IpcSet(fmt::format("private_key={}\n", wg::ToHex(priv))));
    ASSERT_TRUE(dev->Up());
  }
  void Stop() {
    if (dev) dev->Close();
    dev.reset();
    if (conn) (void)conn->Close();
    conn.reset();
  }

  // Adds the other node as the one peer, with its candidate endpoints, in
  // the engine's order: the transport first, then the device. A keepalive
  // interval, as the engine sets it, makes the device start a handshake.
  void Meet(const MeshNode& other, std::vector<netaddr::AddrPort> endpoints, int keepalive = 0) {
    conn->SetPeers({PeerConfig{other.key, other.discoKey.Public(), std::move(endpoints)}});
    ASSERT_TRUE(dev->IpcSet(fmt::format("public_key={}\nendpoint={}\npersistent_keepalive_interval={}\nallowed_ip={}/32\n",
                                        other.key.Hex(), other.key.Hex(), keepalive, other.tunnelIP)));
  }

  std::string Path(const MeshNode& other) {
    for (const auto& s : conn->PeerStatus()) {
      if (s.key == other.key) return std::string(PathText(s.path));
    }
    return "";
  }
};

// Sends one packet through the tunnel and expects it out of the other side.
inline ::testing::AssertionResult carry(MeshNode& from, MeshNode& to, std::uint8_t tag) {
  auto pkt = ipPacket(from.tunnelIP, to.tunnelIP, tag);
  from.tun->Inject(pkt);
  auto got = to.tun->Take(5s);
  if (!got) return ::testing::AssertionFailure() << "packet " << int(tag) << " from " << from.name << " was lost";
  if (*got != pkt) return ::testing::AssertionFailure() << "packet " << int(tag) << " changed on the way";
  return ::testing::AssertionSuccess();
}

}  // namespace qm::magicsock::testutil
