// meshdev: the userspace WireGuard device on a Linux TUN over the mesh
// transport, with one peer named by its node key as the engine configures
// it, for bench/wg-throughput's mesh mode.
//
//   meshdev --key PRIV --disco PRIV --port N --peer PUB --peer-disco PUB
//           --peer-endpoint IP:PORT --allowed-ip CIDR [--mtu N] NAME
//
// Keys are standard base64 as `wg genkey` and `wg pubkey` print them. Runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <vector>
#include <string>

#include "internal/cli/flags.h"
#include "internal/logger/logger.h"
#include "internal/magicsock/magicsock.h"
#include "internal/tun/tun.h"
#include "internal/wg/crypto.h"
#include "internal/wg/device.h"
#include "internal/wgkey/wgkey.h"

int main(int argc, char** argv) {
  qm::cli::FlagSet flags("meshdev");
  flags.SetUsage([] {
    std::fputs(
        "usage: meshdev --key PRIV --disco PRIV --port N --peer PUB --peer-disco PUB --peer-endpoint IP:PORT "
        "--allowed-ip CIDR [--mtu N] NAME\n",
        stderr);
  });
  auto* keyFlag = flags.String("key", "", "the device's private key");
  auto* discoFlag = flags.String("disco", "", "the disco private key");
  auto* portFlag = flags.Int("port", 0, "UDP port of the transport");
  auto* peerFlag = flags.String("peer", "", "the peer's public key");
  auto* peerDiscoFlag = flags.String("peer-disco", "", "the peer's disco public key");
  auto* peerEndpointFlag = flags.String("peer-endpoint", "", "the peer's candidate endpoint");
  auto* allowedFlag = flags.String("allowed-ip", "", "the peer's allowed prefix");
  auto* mtuFlag = flags.Int("mtu", 1420, "tunnel MTU");
  if (auto r = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !r) return qm::cli::ExitStatus(r);
  std::string name = flags.Arg(0);
  std::string key = *keyFlag, discoText = *discoFlag, peer = *peerFlag, peerDisco = *peerDiscoFlag,
              peerEndpoint = *peerEndpointFlag, allowed = *allowedFlag;
  int mtu = static_cast<int>(*mtuFlag);
  long port = static_cast<long>(*portFlag);
  if (name.empty() || flags.Args().size() > 1 || mtu < 576 || port < 0 || port > 65535) {
    flags.Usage();
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto logf = qm::logger::Stderr(qm::logger::Stamp::TimeOfDay);
  auto fail = [&](const auto& what) {
    logf("meshdev: {}", what);
    return 1;
  };

  auto priv = qm::wgkey::ParsePrivateKey(key);
  auto peerKey = qm::wgkey::ParseNodeKey(peer);
  if (!priv || !peerKey) return fail("bad node key");
  auto discoKey = qm::disco::ParsePrivate(discoText);
  auto peerDiscoKey = qm::disco::ParsePublic(peerDisco);
  auto ep = qm::netaddr::AddrPort::Parse(peerEndpoint);
  if (!discoKey || !peerDiscoKey) return fail("bad disco key");
  if (!ep) return fail(ep.error());
  auto pub = priv->Public();
  if (!pub) return fail(pub.error());

  qm::magicsock::Options o;
  o.Port = static_cast<std::uint16_t>(port);
  o.NodeKey = *pub;
  o.DiscoKey = *discoKey;
  o.Logf = logf;
  auto conn = qm::magicsock::Conn::New(o);
  if (!conn) return fail(conn.error());
  (*conn)->SetPeers({qm::magicsock::PeerConfig{*peerKey, *peerDiscoKey, {*ep}}});

  auto tun = qm::tun::CreateLinux(name, mtu);
  if (!tun) return fail(tun.error());
  qm::wg::Device dev(std::shared_ptr<qm::tun::Device>(std::move(*tun)), (*conn)->Bind(),
                     qm::wg::Logger{{}, logf.Prefixed("wireguard: ")});
  dev.SetPrivateKey(*priv);
  auto set = fmt::format("public_key={}\nendpoint={}\nallowed_ip={}\n", peerKey->Hex(), peerKey->Hex(), allowed);
  if (auto r = dev.IpcSet(set); !r) return fail(r.error());
  if (auto r = dev.Up(); !r) return fail(r.error());
  std::printf("%s\n", name.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  dev.Close();
  (void)(*conn)->Close();
  return 0;
}
