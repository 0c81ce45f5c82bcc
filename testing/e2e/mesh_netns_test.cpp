// Machines in their own network namespaces, each a process that runs the
// control client with the packet engine, against the test coordination
// server and the test relay in an outside namespace: they register with an
// auth key, follow their maps and ping each other over the mesh. Needs root,
// ip, nft, ping and /dev/net/tun; skips otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/client/mapcache.h"
#include "internal/client/maploop.h"
#include "internal/client/records/state.h"
#include "internal/clock/clock.h"
#include "internal/files/tempdir.h"
#include "internal/logger/logger.h"
#include "testing/coordserver/features.h"
#include "testing/coordserver/server.h"
#include "testing/e2e/mesh.h"
#include "testing/netns/netns.h"
#include "testing/relayserver/server.h"
#include "testing/upnpgw/upnpgw.h"

namespace qm::e2e {
namespace {

TEST_F(MeshTest, ThreeNodesReachEachOtherKeepTheirIdentityAndAreRemoved) {
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  meshNode& c = add("c", 13);
  ASSERT_FALSE(HasFailure());
  std::vector<meshNode*> all = {&a, &b, &c};
  for (meshNode* n : all) {
    ASSERT_FALSE(n->state().ipv4.empty()) << n->name();
    ASSERT_TRUE(n->Start());
  }
  for (meshNode* from : all) {
    for (meshNode* to : all) {
      if (from == to) continue;
      EXPECT_TRUE(from->Ping(to->state().ipv4))
          << from->name() << " cannot reach " << to->name() << logs();
    }
  }

  // c goes away and comes back: same registration, same address, reachable.
  client::State before = c.state();
  ASSERT_EQ(c.Stop(), "ok") << logs();
  ASSERT_TRUE(c.Start());
  EXPECT_TRUE(a.Ping(before.ipv4)) << logs();
  EXPECT_TRUE(c.Ping(b.state().ipv4)) << logs();
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = c.status();
        return s && s->self.id == before.nodeId && s->self.ipv4 == before.ipv4 && s->peers.size() == 2;
      },
      10s));
  EXPECT_EQ(c.state(), before);
  EXPECT_EQ(coord_->Nodes().size(), 3u);

  // Removed at the server: c's loop ends and forgets its token and map; the
  // others' maps drop it.
  ASSERT_TRUE(coord_->RemoveNode(before.nodeId));
  auto endC = c.Ended(15s);
  ASSERT_TRUE(endC) << logs();
  EXPECT_EQ(*endC, fmt::format("removed: {}", client::ErrRemoved.message()));
  EXPECT_TRUE(c.state().nodeToken.empty());
  EXPECT_FALSE(fs::exists(c.stateDir() + "/lastmap.json"));
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = a.status();
        return s && s->peers.size() == 1 && s->peers[0].nodeKey == b.state().publicKey.Base64();
      },
      10s));

  // b's key expires: its loop ends with the sentence for the user.
  ASSERT_TRUE(coord_->ExpireKey(b.state().nodeId));
  auto endB = b.Ended(15s);
  ASSERT_TRUE(endB) << logs();
  EXPECT_EQ(*endB, "key expired: this machine's key expired; log in again to reconnect");
  EXPECT_TRUE(b.state().nodeToken.empty());
  EXPECT_EQ(a.Stop(), "ok");
}

TEST_F(MeshTest, RestartWithTheCoordinatorDownUsesTheSavedMap) {
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string bAddr = b.state().ipv4, bKey = b.state().publicKey.Base64();
  ASSERT_TRUE(a.Ping(bAddr)) << logs();
  ASSERT_TRUE(fs::exists(a.stateDir() + "/lastmap.json"));

  ASSERT_EQ(a.Stop(), "ok");
  auto saved = client::loadMapCache(a.stateDir(), clock::System().Now(), a.state());
  ASSERT_TRUE(saved.usable) << saved.reason;
  coord_->Suspend();
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(testwait::Eventually([&] { return a.logged("offline mode: coordinator unreachable"); }, kStartLimit)) << logs();
  EXPECT_TRUE(a.Ping(bAddr)) << logs();
  // The status carries the saved map's time; the saved map has no relay, so
  // the path is direct.
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = a.status();
        return s && s->offlineMapFrom == saved.savedAt && !s->relay && pathTo(*s, bKey) == "direct";
      },
      10s))
      << logs();

  ASSERT_TRUE(resumeCoordinator());
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = a.status();
        return s && !s->offlineMapFrom && s->relay;
      },
      15s))
      << logs();
  EXPECT_TRUE(a.logged("coordinator reachable again: using the live device list"));
  EXPECT_TRUE(a.Ping(bAddr)) << logs();
}

// Drops everything between a and b inside a's namespace; the hub stays
// reachable.
constexpr const char* kBlockRules = R"(
table ip e2e {
  chain out {
    type filter hook output priority 0;
    ip daddr 10.99.0.12 drop
  }
  chain in {
    type filter hook input priority 0;
    ip saddr 10.99.0.12 drop
  }
}
)";

TEST_F(MeshTest, BlockedDirectPathGoesThroughTheRelay) {
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  ASSERT_FALSE(HasFailure());
  auto nft = lab_->Exec("a", {"nft", "-f", "-"}, kBlockRules);
  ASSERT_TRUE(nft) << nft.error().message();
  ASSERT_FALSE(a.Ping(b.underlay(), 1s));  // the rule holds
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  EXPECT_TRUE(a.Ping(b.state().ipv4)) << logs();
  EXPECT_TRUE(b.Ping(a.state().ipv4)) << logs();
  std::string bKey = b.state().publicKey.Base64();
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = a.status();
        return s && s->relay && s->relay->connected && pathTo(*s, bKey) == "relay";
      },
      10s))
      << logs();
  auto st = relay_->stats();
  EXPECT_GT(st.streamForwarded + st.udpForwarded, 0u);
}

// A TCP listener on the namespace's every address.
class tcpListener {
 public:
  explicit tcpListener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0;
  }
  ~tcpListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Connects to addr:port within `limit`, then sends "ping" and expects
// "pong" back from the listener (accepted here): a whole exchange in both
// directions. The error tells where it stopped.
errors::Expected<void> tcpExchange(const tcpListener& l, const std::string& addr, std::uint16_t port,
                                   std::chrono::milliseconds limit) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{.sin_family = AF_INET, .sin_port = htons(port)};
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  auto wait = [&](int fd, short events) {
    pollfd p{.fd = fd, .events = events};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  };
  auto fail = [&](std::string_view what) {
    ::close(c);
    return errors::Fail("{} {}:{}", what, addr, port);
  };
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) return fail("connect");
  int err = 0;
  socklen_t len = sizeof err;
  if (!wait(c, POLLOUT) || ::getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    return fail("no connection to");
  }
  if (!wait(l.fd(), POLLIN)) return fail("nothing accepted from");
  int s = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  char buf[4];
  bool ok = ::send(c, "ping", 4, MSG_NOSIGNAL) == 4 && wait(s, POLLIN) && ::recv(s, buf, 4, 0) == 4 &&
            ::send(s, "pong", 4, MSG_NOSIGNAL) == 4 && wait(c, POLLIN) && ::recv(c, buf, 4, 0) == 4 &&
            std::string_view(buf, 4) == "pong";
  ::close(s);
  if (!ok) return fail("no exchange with");
  ::close(c);
  return {};
}

// The map's filter admits ping and TCP port 8000 between machines: another
// port of a peer stays closed, while answers to a machine's own connections
// come back whatever their port; the dropped packets show in the flow report.
TEST_F(MeshTest, FilterFromTheMapBlocksAPortButNotPingOrOwnConnections) {
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  ASSERT_FALSE(HasFailure());
  coord_->SetFilter(client::PacketFilter{.rules = {
      {.src = {"100.64.0.0/10"}, .dst = {"100.64.0.0/10"}, .proto = "icmp", .ports = {{0, 65535}}},
      {.src = {"100.64.0.0/10"}, .dst = {"100.64.0.0/10"}, .proto = "tcp", .ports = {{8000, 8000}}},
  }});
  coord_->SetFlowLogs(true);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string aAddr = a.state().ipv4, bAddr = b.state().ipv4;
  ASSERT_TRUE(a.Ping(bAddr)) << logs();
  EXPECT_TRUE(b.Ping(aAddr)) << logs();

  errors::Expected<void> open = errors::Fail("not run"), closed = {}, own = errors::Fail("not run");
  ASSERT_TRUE(lab_->Run("b", [&] {
    tcpListener l8000(8000), l9000(9000);
    if (!l8000.ok() || !l9000.ok()) return;
    ASSERT_TRUE(lab_->Run("a", [&] {
      open = tcpExchange(l8000, bAddr, 8000, 3s);
      closed = tcpExchange(l9000, bAddr, 9000, 1500ms);
    }));
  }));
  EXPECT_TRUE(open) << open.error().message() << logs();
  EXPECT_FALSE(closed) << "port 9000 is open";

  // b's own connection to a: a admits port 8000, and b lets the answers in
  // though its rules name no port of b's.
  ASSERT_TRUE(lab_->Run("a", [&] {
    tcpListener l(8000);
    ASSERT_TRUE(lab_->Run("b", [&] { own = tcpExchange(l, aAddr, 8000, 3s); }));
  }));
  EXPECT_TRUE(own) << own.error().message() << logs();

  // The next map request of b reports the dropped attempts on port 9000.
  coord_->SetFlowLogs(true);
  std::string bID = b.state().nodeId, blockedAt = bAddr + ":9000";
  std::vector<client::FlowConn> seen;
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto n = coord_->Node(bID);
        seen.clear();
        if (!n || !n->lastRequest.flows) return false;
        for (const auto& c : n->lastRequest.flows->conns) {
          seen.push_back(c);
          if (c.proto == "tcp" && c.src == blockedAt && c.dst.starts_with(aAddr + ":") && c.blocked > 0) return true;
        }
        return false;
      },
      10s))
      << seen.size() << " flows seen" << logs();
}

// A node behind a gateway that runs miniupnpd (NAT-PMP on, UPnP off): the
// node maps its port there, its status shows the mapping and the
// coordination server learns the mapped endpoint, a peer outside reaches it,
// and the mapping is withdrawn when the node stops.
TEST_F(MeshTest, NodeBehindAGatewayMapsItsPortAndShowsIt) {
  if (access(upnpgwtest::kProgram, X_OK) != 0) GTEST_SKIP() << "needs miniupnpd";
  // The gateway's outside address is an ordinary one (miniupnpd and the
  // mapper refuse private and documentation ranges); it exists only here.
  const std::string outside = "11.11.11.1";
  ASSERT_TRUE(lab_->IP("out", {"addr", "add", "11.11.11.254/24", "dev", "br0"}));
  ASSERT_TRUE(lab_->Add("gw"));
  ASSERT_TRUE(lab_->Link("gw", "wan0", "out", "vgw", outside + "/24"));
  ASSERT_TRUE(lab_->IP("out", {"link", "set", "vgw", "master", "br0"}));
  ASSERT_TRUE(lab_->IP("gw", {"route", "add", "default", "via", "11.11.11.254"}));
  // The machines on the bridge are its neighbours (the hub does not route).
  ASSERT_TRUE(lab_->IP("gw", {"route", "add", "10.99.0.0/24", "dev", "wan0"}));
  auto prepared = upnpgwtest::Prepare(*lab_, "gw");
  ASSERT_TRUE(prepared) << prepared.error().message();
  files::TempDir gwDir;

  ASSERT_TRUE(lab_->Add("n"));
  ASSERT_TRUE(lab_->Link("n", "eth0", "gw", "lan0", "10.0.1.2/24", "10.0.1.1/24"));
  ASSERT_TRUE(lab_->IP("n", {"route", "add", "default", "via", "10.0.1.1"}));
  auto gw = upnpgwtest::Start(*lab_, "gw", gwDir.path(), {.pmp = true}, "10.0.1.0/24");
  ASSERT_TRUE(gw) << gw.error().message();
  nodes_.push_back(std::make_unique<meshNode>(*lab_, "n", "10.0.1.2"));
  meshNode& n = *nodes_.back();
  ASSERT_TRUE(n.Register(coord_->URL(), kAuthKey)) << n.tail();
  meshNode& p = add("p", 12);
  // The peer reaches the gateway's outside address on the bridge.
  ASSERT_TRUE(lab_->IP("p", {"route", "add", "11.11.11.0/24", "dev", "eth0"}));
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(n.Start());
  ASSERT_TRUE(p.Start());

  const std::string mapped = outside + ":41642";
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = n.status();
        return s && s->portMapping == "NAT-PMP, " + mapped;
      },
      15s))
      << logs();
  EXPECT_TRUE(n.logged("port mapping: NAT-PMP, " + mapped));
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto info = coord_->Node(n.state().nodeId);
        return info && std::count(info->peer.endpoints.begin(), info->peer.endpoints.end(), mapped) == 1;
      },
      10s))
      << logs();
  EXPECT_TRUE(p.Ping(n.state().ipv4)) << logs();
  EXPECT_TRUE(n.Ping(p.state().ipv4)) << logs();
  EXPECT_TRUE(testwait::Eventually(
      [&] {
        auto s = p.status();
        return s && pathTo(*s, n.state().publicKey.Base64()) == "direct";
      },
      15s))
      << logs();
  auto forwardings = [&] { return upnpgwtest::Forwardings(*lab_, "gw"); };
  EXPECT_NE(forwardings().find("dport 41642"), std::string::npos) << forwardings();

  ASSERT_EQ(n.Stop(), "ok") << logs();
  EXPECT_EQ(forwardings().find("dnat"), std::string::npos) << forwardings();
}

}  // namespace
}  // namespace qm::e2e

namespace qm::e2e {
namespace {

// The first line of a program's output in a namespace, or the error.
std::string firstLine(const errors::Expected<std::string>& out) {
  if (!out) return "error: " + out.error().message();
  return out->substr(0, out->find('\n'));
}

// Each node answers the network's names on its mesh address (UDP, TCP,
// without EDNS), forwards other names (reverse ones too) to the nameserver its
// namespace had (dnsmasq outside), and points its namespace's resolver at
// itself while it runs: getent finds a peer by its bare name, and the
// namespace's own resolv.conf is back as it was once the node is down.
TEST_F(MeshTest, NamesResolveThroughDazizODEAndTheResolverFileIsRestored) {
  if (auto why = netnstest::Unavailable({.programs = {"dig", "dnsmasq", "getent"}}); !why.empty()) GTEST_SKIP() << why;
  auto dnsmasq = lab_->Start("out", {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                                     fmt::format("--listen-address={}", kHub), "--bind-interfaces", "--port=53",
                                     "--host-record=www.outside.example,198.51.100.7", "--pid-file=", "--user=root"});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().message();
  coord_->SetServices({client::ServiceInfo{.name = "wiki", .vip = "100.100.0.5"}});
  meshNode& a = add("a", 11);
  meshNode& b = add("b", 12);
  ASSERT_FALSE(HasFailure());

  // The namespace's own resolver file before the node runs: dnsmasq.
  std::string etc = "/etc/netns/" + lab_->Name("a");
  struct cleanup {
    std::string dir;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::remove(dir + ".resolv.pre-corvale.conf", ec);
    }
  } tidy{etc};
  const std::string before = fmt::format("# the namespace's own\nnameserver {}\n", kHub);
  fs::create_directories(etc);
  std::ofstream(etc + "/resolv.conf") << before;

  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  std::string aAddr = a.state().ipv4, bAddr = b.state().ipv4;
  ASSERT_TRUE(a.Ping(bAddr)) << logs();

  auto dig = [&](const std::string& ns, std::vector<std::string> args) {
    std::vector<std::string> argv = {"dig", "+short", "+time=1", "+tries=1", "@" + aAddr};
    argv.insert(argv.end(), args.begin(), args.end());
    return firstLine(lab_->Exec(ns, argv));
  };
  // The resolver starts with the first map: ask until it answers.
  EXPECT_TRUE(testwait::Eventually([&] { return dig("a", {"b.mesh.test"}) == bAddr; }, 10s)) << logs();
  EXPECT_EQ(dig("a", {"+tcp", "B.Mesh.Test"}), bAddr);
  EXPECT_EQ(dig("a", {"+noedns", "a.mesh.test"}), aAddr);
  EXPECT_EQ(dig("a", {"wiki.mesh.test"}), "100.100.0.5");
  EXPECT_EQ(dig("a", {"www.outside.example"}), "198.51.100.7") << "forwarded to the namespace's nameserver";
  EXPECT_EQ(dig("a", {"-x", bAddr}), "") << "reverse names are the namespace's nameserver's, which knows none";
  // From the peer, through the tunnel.
  EXPECT_EQ(dig("b", {"+tcp", "www.outside.example"}), "198.51.100.7");
  EXPECT_EQ(dig("b", {"b"}), bAddr) << "a bare name is a machine of the network";

  auto getent = lab_->Exec("a", {"getent", "hosts", "b"});
  EXPECT_EQ(firstLine(getent).substr(0, bAddr.size()), bAddr) << firstLine(getent) << logs();
  std::ifstream current(etc + "/resolv.conf");
  std::string text(std::istreambuf_iterator<char>(current), {});
  EXPECT_NE(text.find("nameserver " + aAddr + "\nsearch mesh.test\n"), std::string::npos) << text;

  ASSERT_TRUE(a.Stop());
  std::ifstream after(etc + "/resolv.conf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), before);
  EXPECT_FALSE(fs::exists(etc + ".resolv.pre-corvale.conf"));
}

}  // namespace
}  // namespace qm::e2e

namespace qm::e2e {
namespace {

// A "wake:" feature makes a node send magic packets on its LAN, where a
// sleeping machine's listener receives them.
TEST_F(MeshTest, WakeFeatureSendsMagicPacketsOnTheLAN) {
  meshNode& a = add("a", 11);
  ASSERT_TRUE(lab_->Add("sleeper"));
  ASSERT_TRUE(lab_->Link("sleeper", "eth0", "out", "vsleeper", "10.99.0.50/24"));
  ASSERT_TRUE(lab_->IP("out", {"link", "set", "vsleeper", "master", "br0"}));
  int fd = -1;
  auto in = lab_->Run("sleeper", [&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  ASSERT_TRUE(in && fd >= 0);
  ASSERT_TRUE(a.Start());
  // The node reports its LAN in its map requests.
  std::string id = a.state().nodeId;
  ASSERT_TRUE(testwait::Eventually([&] {
    auto n = coord_->Node(id);
    return n && !n->lastRequest.lan.empty();
  }, 20s)) << logs();
  EXPECT_EQ(coord_->Node(id)->lastRequest.lan[0].prefix, "10.99.0.11/24");

  std::string task = coord_->Feature().AddPowerTask(
      id, "wake:", {.kind = "wake", .machine = "sleeper", .macs = {"02:aa:bb:cc:dd:ee"}, .networks = {"10.99.0.0/24"}});
  std::vector<std::uint8_t> want(6, 0xFF);
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee});
  std::vector<std::uint8_t> got;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 20000) == 1) {
    got.resize(2048);
    ssize_t n = ::recv(fd, got.data(), got.size(), 0);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  EXPECT_EQ(got, want) << logs();
  EXPECT_TRUE(testwait::Eventually([&] { return coord_->Feature().PowerResults().contains(task); }, 10s)) << logs();
  EXPECT_EQ(coord_->Feature().PowerResults()[task], "");
  EXPECT_TRUE(a.logged("woke sleeper: magic packet sent on 1 network(s)")) << logs();
}

}  // namespace
}  // namespace qm::e2e
