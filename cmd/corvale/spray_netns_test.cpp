// Two services with the packet engine, each behind a NAT of its own: one NAT
// gives every outside destination its own random outside port (nftables
// `masquerade ... fully-random`, a mapping that depends on the endpoint), the
// other is a plain masquerading NAT. Hole punching cannot meet the first:
// they find their direct path by spraying, and `status` shows it. The
// coordination server, the relay and two STUN responders stand outside.
// Waits are generous: the suite's other namespace tests may run beside this
// one, under sanitizers.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/corvale/node_test.h"
#include "internal/files/files.h"
#include "internal/jsonx/base64.h"
#include "testing/coordserver/server.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/server.h"
#include "testing/stunserver/server.h"

namespace qm::corvale {
namespace {

using namespace std::chrono_literals;

// The hard NAT: a random outside port for every destination of every inside
// socket. It draws its UDP ports from one 2048-port block, as many such NATs
// do, so the spray can tell the peer where to look. The node's own port (the
// default listen port) draws from other blocks, one for the servers outside
// and one for everyone else: neither the easy side's sprayed packets, aimed
// at the first block, nor its pings to the outside addresses the STUN
// servers saw can then open a way to the node's own socket by chance, and
// the way the spray found is the one the test sees every time. The easy NAT
// is the plain masquerade of NATRules(); it lets nothing in that its inside
// did not send to first.
const std::vector<std::string> kHardNAT = {
    "oifname \"wan\" udp sport 41642 ip daddr 203.0.113.1 masquerade to :50000-51023 fully-random",
    "oifname \"wan\" udp sport 41642 masquerade to :52000-53023 fully-random",
    "oifname \"wan\" meta l4proto udp masquerade to :40960-43007 fully-random",
    "oifname \"wan\" masquerade fully-random"};

// A service of the program in a namespace, with its folders.
struct service {
  netnstest::Lab& lab;
  std::string ns;
  // Outlives the lab, which stops the service first.
  const NodeDirs& dirs;

  // Starts it and waits until it wrote its token.
  bool Start() {
    std::filesystem::create_directories(dirs.run());
    if (!lab.Start(ns, inNode(dirs.run(), {"daemon", "--state-dir", dirs.state()}))) return false;
    return Eventually([&] { return std::filesystem::exists(dirs.run() + "/localapi.token"); }, 30s);
  }
  // Runs one command against it: the output, or why it failed.
  std::string Cmd(std::vector<std::string> args) {
    auto r = lab.Exec(ns, inNode(dirs.run(), std::move(args)));
    return r ? *r : "failed: " + r.error().message();
  }
  std::string Log() const {
    return files::ReadFile(dirs.state() + "/daemon.log").value_or(std::nullopt).value_or("");
  }
  std::string State() const { return dirs.state(); }
};

std::string hexOf(const std::string& base64) {
  auto raw = jsonx::DecodeBase64(base64);
  if (!raw) return "";
  std::string s;
  for (auto b : *raw) s += fmt::format("{:02x}", b);
  return s;
}

TEST(SprayNetnsTest, AHardAndAnEasyNATMeetBySpraying) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft", "ping", "sh", "mount"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  NodeDirs easyDirs, hardDirs;
  netnstest::Lab lab("qmspr");
  service easy{lab, "e", easyDirs}, hard{lab, "h", hardDirs};
  for (const char* ns : {"out", "nate", "nath", "e", "h"}) ASSERT_TRUE(lab.Add(ns));
  ASSERT_TRUE(lab.IP("out", {"link", "add", "br0", "type", "bridge"}));
  ASSERT_TRUE(lab.IP("out", {"addr", "add", "203.0.113.1/24", "dev", "br0"}));
  ASSERT_TRUE(lab.IP("out", {"link", "set", "br0", "up"}));
  auto nat = [&](const std::string& ns, const std::string& outIf, const std::string& wan, const std::string& rules,
                 const std::string& node, const std::string& lan, const std::string& addr) {
    ASSERT_TRUE(lab.Link(ns, "wan", "out", outIf));
    ASSERT_TRUE(lab.IP("out", {"link", "set", outIf, "master", "br0"}));
    ASSERT_TRUE(lab.IP(ns, {"addr", "add", wan, "dev", "wan"}));
    ASSERT_TRUE(lab.Exec(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
    auto r = lab.Exec(ns, {"nft", "-f", "-"}, rules);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(lab.Link(ns, "lan", node, "eth0", lan, addr));
    ASSERT_TRUE(lab.IP(node, {"route", "add", "default", "via", lan.substr(0, lan.find('/'))}));
  };
  nat("nate", "oe", "203.0.113.10/24", netnstest::NATRules(), "e", "10.1.0.1/24", "10.1.0.2/24");
  nat("nath", "oh", "203.0.113.20/24", netnstest::NATRules(kHardNAT), "h", "10.2.0.1/24", "10.2.0.2/24");
  if (HasFatalFailure()) return;

  auto out = lab.Enter("out");
  ASSERT_TRUE(out);
  std::unique_ptr<coordtest::Server> coord;
  std::unique_ptr<relaytest::Server> relay;
  std::unique_ptr<stuntest::Server> stun1, stun2;
  (*out)->Run([&] {
    if (auto s = coordtest::Server::Start({.listen = "203.0.113.1:0", .hold = 2s})) coord = std::move(*s);
    if (auto s = relaytest::Server::Start({.listen = "203.0.113.1:0"})) relay = std::move(*s);
    if (auto s = stuntest::Server::Start(*netaddr::AddrPort::Parse("203.0.113.1:3478"))) stun1 = std::move(*s);
    if (auto s = stuntest::Server::Start(*netaddr::AddrPort::Parse("203.0.113.1:3479"))) stun2 = std::move(*s);
  });
  ASSERT_TRUE(coord && relay && stun1 && stun2);
  coord->SetRelay(client::relayInfo{relay->URL(), ""});
  coord->SetSTUN({"203.0.113.1:3478", "203.0.113.1:3479"});
  const std::string key = coord->AddAuthKey();

  ASSERT_TRUE(easy.Start());
  ASSERT_TRUE(hard.Start());
  std::string o = easy.Cmd({"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "easy"});
  ASSERT_TRUE(o.starts_with("Connected as easy (")) << o << "\n" << easy.Log();
  std::string easyIP = o.substr(o.find('(') + 1);
  easyIP = easyIP.substr(0, easyIP.find(')'));

  // The hard node sprayed its way to the easy one before: its hint file
  // lets it spray after the first punch.
  std::string easyKey;
  for (const auto& n : coord->Nodes()) {
    if (n.peer.hostname == "easy") easyKey = hexOf(n.peer.nodeKey);
  }
  ASSERT_EQ(easyKey.size(), 64u);
  const std::string hints = "[\"" + easyKey + "\"]";
  ASSERT_TRUE(files::WriteFileAtomic(hard.State() + "/direct-hints.json", hints));

  auto began = std::chrono::steady_clock::now();
  o = hard.Cmd({"up", "--auth-key", key, "--server", coord->URL(), "--hostname", "hard"});
  ASSERT_TRUE(o.starts_with("Connected as hard (")) << o << "\n" << hard.Log();
  // One attempt lives 32 s; the next would come minutes later.
  bool found = Eventually([&] { return hard.Log().find("found a way through, on local port") != std::string::npos; },
                          60s);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(found) << hard.Cmd({"status"}) << hard.Log() << "\n--- easy ---\n" << easy.Log();
  std::printf("from `up` to the first packet over the sprayed direct path: %.2f s\n", took);
  // The node's own socket goes out through the other block (as STUN saw
  // it), so the sprayed ports could only reach the spray's sockets.
  int seen = 0;
  for (const auto& n : coord->Nodes()) {
    if (n.peer.hostname != "hard") continue;
    for (const auto& ep : n.peer.endpoints) {
      if (!ep.starts_with("203.0.113.20:") || ep.ends_with(":41642")) continue;  // the guess: its own port outside
      int port = std::stoi(ep.substr(ep.find(':') + 1));
      EXPECT_TRUE(port >= 50000 && port <= 51023) << ep;
      seen++;
    }
  }
  EXPECT_GT(seen, 0);

  // Both show the direct path between the NATs' outside addresses, and the
  // mesh carries traffic.
  std::string hardSees, easySees;
  (void)Eventually([&] {
    (void)lab.Exec("h", {"ping", "-c", "1", "-W", "1", easyIP});
    hardSees = hard.Cmd({"status"});
    easySees = easy.Cmd({"status"});
    return hardSees.find("direct 203.0.113.10:") != std::string::npos &&
           easySees.find("direct 203.0.113.20:") != std::string::npos;
  });
  EXPECT_NE(hardSees.find("direct 203.0.113.10:"), std::string::npos) << hardSees << hard.Log();
  EXPECT_NE(easySees.find("direct 203.0.113.20:"), std::string::npos) << easySees << easy.Log();
  EXPECT_TRUE(lab.Exec("h", {"ping", "-c", "1", "-W", "2", easyIP}));

  std::string hl = hard.Log(), el = easy.Log();
  EXPECT_NE(hl.find("no direct path by hole punching; trying 256 ports at once"), std::string::npos) << hl;
  EXPECT_NE(hl.find("our outside ports fall in 40960-43007"), std::string::npos) << hl;
  EXPECT_NE(el.find("asked us to try many ports at 203.0.113.20 (in 40960-43007)"), std::string::npos) << el;
  // The easy peer was hinted already: the file is as it was.
  EXPECT_EQ(files::ReadFile(hard.State() + "/direct-hints.json").value_or(std::nullopt).value_or(""), hints);

  (*out)->Run([&] {
    coord.reset();
    relay.reset();
    stun1.reset();
    stun2.reset();
  });
}

}  // namespace
}  // namespace qm::corvale
