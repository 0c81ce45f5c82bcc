#include "internal/wgconf/wgconf.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"
#include "internal/wgkey/wgkey.h"
#include "testing/netns/netns.h"

namespace qm::wgconf {
namespace {

netaddr::Prefix pfx(std::string_view s) { return *netaddr::Prefix::Parse(s); }

const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPeerA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPeerB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
const std::string kPeerC = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";

std::vector<Peer> samplePeers() {
  return {
      {"laptop", kPeerA, {pfx("100.64.0.8/32")}, "192.0.2.1:41641", 25},
      {"build\nserver", kPeerB, {pfx("100.64.0.9/32"), pfx("10.1.0.0/16")}, "", 0},
      {"", kPeerC, {}, "", -5},
  };
}

TEST(Wgconf, SampleMap) {
  const std::string peers =
      "\n"
      "# laptop\n"
      "[Peer]\n"
      "PublicKey = " + kPeerA + "\n"
      "AllowedIPs = 100.64.0.8/32\n"
      "Endpoint = 192.0.2.1:41641\n"
      "PersistentKeepalive = 25\n"
      "\n"
      "# build server\n"
      "[Peer]\n"
      "PublicKey = " + kPeerB + "\n"
      "AllowedIPs = 100.64.0.9/32, 10.1.0.0/16\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + kPeerC + "\n";
  EXPECT_EQ(Full(kPriv, pfx("100.64.0.7/32"), 41641, samplePeers()),
            "# Managed by corvale. Changes are overwritten.\n"
            "[Interface]\n"
            "PrivateKey = " + kPriv + "\n"
            "Address = 100.64.0.7/32\n"
            "ListenPort = 41641\n" + peers);
  EXPECT_EQ(Stripped(kPriv, pfx("100.64.0.7/32"), 41641, samplePeers()),
            "[Interface]\n"
            "PrivateKey = " + kPriv + "\n"
            "ListenPort = 41641\n" + peers);
}

TEST(Wgconf, InterfaceOnly) {
  struct Case {
    std::optional<netaddr::Prefix> address;
    int port;
    std::string full, stripped;
  };
  const std::string head = "# Managed by corvale. Changes are overwritten.\n[Interface]\nPrivateKey = k\n";
  const Case cases[] = {
      {std::nullopt, 0, head, "[Interface]\nPrivateKey = k\n"},
      {std::nullopt, -1, head, "[Interface]\nPrivateKey = k\n"},
      {std::nullopt, 1, head + "ListenPort = 1\n", "[Interface]\nPrivateKey = k\nListenPort = 1\n"},
      {pfx("fd7a::7/128"), 0, head + "Address = fd7a::7/128\n", "[Interface]\nPrivateKey = k\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Full("k", c.address, c.port, {}), c.full);
    EXPECT_EQ(Stripped("k", c.address, c.port, {}), c.stripped);
  }
}

TEST(Wgconf, LineBreaksInValuesStayOnTheirLine) {
  std::vector<Peer> peers = {{"a\r\nb", "key\nPostUp = touch /tmp/x", {}, "192.0.2.1:1\nPostUp = rm -rf /", 0}};
  std::string text = Stripped("priv\n[Peer]", std::nullopt, 0, peers);
  EXPECT_EQ(text,
            "[Interface]\n"
            "PrivateKey = priv [Peer]\n"
            "\n"
            "# a  b\n"
            "[Peer]\n"
            "PublicKey = key PostUp = touch /tmp/x\n"
            "Endpoint = 192.0.2.1:1 PostUp = rm -rf /\n");
}

// The stripped text must be accepted by `wg setconf` on a live userspace
// interface inside a network namespace of its own.
TEST(Wgconf, WgSetconfAcceptsStripped) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "wg", "wireguard-go"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  netnstest::Lab lab("qmt-wgconf");
  ASSERT_TRUE(lab.Add("wg"));
  const std::string ifname = "wgq" + std::to_string(getpid() % 1000000);
  auto dev = lab.WireGuardGo("wg", ifname);
  ASSERT_TRUE(dev) << dev.error().message();

  wgkey::KeyPair self = *wgkey::Generate();
  std::vector<Peer> peers = samplePeers();
  for (auto& p : peers) p.publicKey = wgkey::Generate()->publicKey.Base64();
  files::TempDir dir;
  const std::string file = dir / "wg.conf";
  std::ofstream(file) << Stripped(self.privateKey.Base64(), pfx("100.64.0.7/32"), 41641, peers);
  auto set = lab.Exec("wg", {"wg", "setconf", ifname, file});
  ASSERT_TRUE(set) << set.error().message();
  auto dump = lab.Exec("wg", {"wg", "show", ifname, "dump"});
  ASSERT_TRUE(dump) << dump.error().message();
  // Interface line: private, public, port, fwmark; then one line per peer:
  // key, preshared, endpoint, allowed ips, handshake, rx, tx, keepalive.
  EXPECT_NE(dump->find(self.publicKey.Base64() + "\t41641\t"), std::string::npos) << *dump;
  EXPECT_NE(dump->find(peers[0].publicKey + "\t(none)\t192.0.2.1:41641\t100.64.0.8/32\t"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("\t25\n"), std::string::npos) << *dump;
  EXPECT_NE(dump->find(peers[1].publicKey + "\t(none)\t(none)\t100.64.0.9/32,10.1.0.0/16\t"), std::string::npos)
      << *dump;
  EXPECT_NE(dump->find(peers[2].publicKey + "\t(none)\t(none)\t(none)\t"), std::string::npos) << *dump;
}

}  // namespace
}  // namespace qm::wgconf
