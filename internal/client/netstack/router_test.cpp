#include "internal/client/netstack/router.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/tun/memory.h"
#include "testing/netns/netns.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using netaddr::Prefix;

std::vector<std::uint8_t> ipv4(Addr src, Addr dst, std::uint8_t proto = 6) {
  std::vector<std::uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = proto;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

TEST(RouterTest, Forwardable) {
  Addr peer = Addr::V4(100, 64, 0, 9), self = Addr::V4(100, 64, 0, 1);
  std::vector<Prefix> exit = {Prefix(Addr::V4(0, 0, 0, 0), 0)};
  std::vector<Prefix> lan = {Prefix(Addr::V4(10, 9, 0, 0), 24)};
  std::set<Addr> app = {Addr::V4(203, 0, 113, 7)};
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  struct tc {
    const char* name;
    std::vector<std::uint8_t> pkt;
    std::vector<Prefix> routes;
    std::set<Addr> apps;
    bool want;
  } cases[] = {
      {"exit to outside", ipv4(peer, Addr::V4(8, 8, 8, 8)), exit, {}, true},
      {"exit to peer", ipv4(peer, Addr::V4(100, 64, 0, 10)), exit, {}, false},
      {"exit to self", ipv4(peer, self), exit, {}, false},
      {"broadcast", ipv4(peer, Addr::V4(255, 255, 255, 255)), exit, {}, false},
      {"multicast", ipv4(peer, Addr::V4(224, 0, 0, 251)), exit, {}, false},
      {"link-local", ipv4(peer, Addr::V4(169, 254, 1, 1)), exit, {}, false},
      {"loopback", ipv4(peer, Addr::V4(127, 0, 0, 1)), exit, {}, false},
      {"unspecified", ipv4(peer, Addr::V4(0, 0, 0, 0)), exit, {}, false},
      {"source outside the mesh", ipv4(Addr::V4(192, 168, 1, 5), Addr::V4(8, 8, 8, 8)), exit, {}, false},
      {"ipv6", v6, exit, {}, false},
      {"short", std::vector<std::uint8_t>(19, 0x45), exit, {}, false},
      {"subnet inside", ipv4(peer, Addr::V4(10, 9, 0, 20)), lan, {}, true},
      {"subnet outside", ipv4(peer, Addr::V4(10, 9, 1, 20)), lan, {}, false},
      {"app address", ipv4(peer, Addr::V4(203, 0, 113, 7)), {}, app, true},
      {"other than the app", ipv4(peer, Addr::V4(203, 0, 113, 8)), {}, app, false},
      {"app from outside the mesh", ipv4(Addr::V4(10, 0, 0, 1), Addr::V4(203, 0, 113, 7)), {}, app, false},
  };
  for (const auto& c : cases) EXPECT_EQ(forwardable(c.pkt, c.routes, c.apps, self), c.want) << c.name;
}

TEST(RouterTest, ForSystem) {
  Addr peer = Addr::V4(100, 64, 0, 9), self = Addr::V4(100, 64, 0, 1), vip = Addr::V4(100, 100, 0, 5);
  std::set<Addr> local = {self, vip};
  std::vector<Prefix> lan = {Prefix(Addr::V4(10, 9, 0, 0), 24), *Prefix::Parse("fd00:9::/64")};
  std::vector<Prefix> exit = {Prefix(Addr::V4(0, 0, 0, 0), 0)};
  std::set<Addr> app = {Addr::V4(203, 0, 113, 7)};
  auto v6 = [](const char* dst) {
    std::vector<std::uint8_t> p(40, 0);
    p[0] = 0x60;
    auto a = Addr::Parse(dst)->As16();
    std::copy(a.begin(), a.end(), p.begin() + 24);
    return p;
  };
  struct tc {
    const char* name;
    std::vector<std::uint8_t> pkt;
    std::vector<Prefix> routes;
    bool want;
  } cases[] = {
      {"own mesh address", ipv4(peer, self), {}, true},
      {"hosted service address", ipv4(peer, vip), {}, true},
      {"another peer", ipv4(peer, Addr::V4(100, 64, 0, 10)), lan, false},
      {"a service hosted elsewhere", ipv4(peer, Addr::V4(100, 100, 0, 6)), lan, false},
      {"inside a route", ipv4(peer, Addr::V4(10, 9, 0, 20)), lan, true},
      {"outside the routes", ipv4(peer, Addr::V4(10, 9, 1, 20)), lan, false},
      {"the host's other network", ipv4(peer, Addr::V4(192, 168, 1, 1)), {}, false},
      {"exit node: anywhere", ipv4(peer, Addr::V4(192, 168, 1, 1)), exit, true},
      {"app address", ipv4(peer, Addr::V4(203, 0, 113, 7)), {}, true},
      {"broadcast", ipv4(peer, Addr::V4(255, 255, 255, 255)), lan, false},
      {"ipv6 inside a route", v6("fd00:9::1"), lan, true},
      {"ipv6 elsewhere", v6("fd00:8::1"), lan, false},
      {"ipv6 with an ipv4 exit route", v6("2001:db8::1"), exit, false},
      {"short", std::vector<std::uint8_t>(19, 0x45), exit, false},
      {"not ip", std::vector<std::uint8_t>(40, 0), exit, false},
  };
  for (const auto& c : cases) EXPECT_EQ(forSystem(c.pkt, c.routes, app, local), c.want) << c.name;
}

// A stack that keeps what it is given and emits on request.
struct fakeStack {
  std::vector<std::vector<std::uint8_t>> injected;
  forwarder::emitFunc emit;
  int made = 0, closed = 0;
};

class fakeForwarder : public forwarder {
 public:
  explicit fakeForwarder(fakeStack* s) : s_(s) {}
  void injectAll(std::span<const std::span<const std::uint8_t>> ps) override {
    for (auto p : ps) s_->injected.emplace_back(p.begin(), p.end());
  }
  void close() override { s_->closed++; }

 private:
  fakeStack* s_;
};

forwarderFactory fakeFactory(fakeStack* s) {
  return [s](forwarder::emitFunc emit) -> errors::Expected<std::unique_ptr<forwarder>> {
    s->made++;
    s->emit = std::move(emit);
    return std::make_unique<fakeForwarder>(s);
  };
}

errors::Expected<std::size_t> writeOne(tun::Device& d, std::vector<std::uint8_t> pkt) {
  std::vector<std::uint8_t> buf(16);
  buf.insert(buf.end(), pkt.begin(), pkt.end());
  std::span<std::uint8_t> b(buf);
  return d.Write(std::span<const std::span<std::uint8_t>>(&b, 1), 16);
}

TEST(RouterTest, StackComesAndGoesWithRoutesAndApps) {
  auto dev = std::make_shared<tun::Memory>("t0", 1280);
  auto os = dev;
  fakeStack st;
  auto r = newRouter(dev, "t0", logger::Logf(), fakeFactory(&st));
  Addr peer = Addr::V4(100, 64, 0, 9);

  // Nothing served: no stack, every packet goes on to the system.
  ASSERT_TRUE(writeOne(*r, ipv4(peer, Addr::V4(8, 8, 8, 8))));
  EXPECT_EQ(st.made, 0);
  EXPECT_EQ(os->Take(std::chrono::seconds(5)).value().size(), 40u);

  ASSERT_TRUE(r->serve({Prefix(Addr::V4(0, 0, 0, 0), 0)}, Addr::V4(100, 64, 0, 1)));
  EXPECT_EQ(st.made, 1);
  ASSERT_TRUE(writeOne(*r, ipv4(peer, Addr::V4(8, 8, 8, 8))));
  ASSERT_TRUE(writeOne(*r, ipv4(peer, Addr::V4(100, 64, 0, 10))));
  EXPECT_EQ(st.injected.size(), 1u);
  EXPECT_EQ(os->Take(std::chrono::seconds(5)).value()[19], 10);

  // The stack's output reaches the WireGuard side through Read.
  st.emit(ipv4(Addr::V4(8, 8, 8, 8), peer));
  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> b(buf);
  std::size_t size = 0;
  auto n = r->Read(std::span<const std::span<std::uint8_t>>(&b, 1), std::span<std::size_t>(&size, 1), 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[16 + 12], 8);

  // Application addresses: enable replaces, add extends, and the stack
  // stays while routes remain.
  Addr a = Addr::V4(203, 0, 113, 1), bb = Addr::V4(203, 0, 113, 2), c = Addr::V4(203, 0, 113, 3);
  ASSERT_TRUE(enableForwarding("t0", {a, bb}));
  ASSERT_TRUE(addForwarding({c}));
  r->closeServer();
  EXPECT_EQ(st.closed, 0);
  st.injected.clear();
  for (Addr d : {a, bb, c, Addr::V4(8, 8, 8, 8)}) ASSERT_TRUE(writeOne(*r, ipv4(peer, d)));
  EXPECT_EQ(st.injected.size(), 3u);
  ASSERT_TRUE(enableForwarding("t0", {c}));
  st.injected.clear();
  for (Addr d : {a, c}) ASSERT_TRUE(writeOne(*r, ipv4(peer, d)));
  EXPECT_EQ(st.injected.size(), 1u);
  ASSERT_TRUE(enableForwarding("t0", {}));
  EXPECT_EQ(st.closed, 1);
  EXPECT_FALSE(r->forwarding());

  ASSERT_TRUE(r->Close());
  EXPECT_FALSE(currentRouter());
  auto e = enableForwarding("t0", {a});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "the tunnel isn't running");
}

// Once the router knows its own addresses, packets from peers that are
// neither for them nor inside the served routes stop at the router, with
// and without a stack; the rest of a batch goes on.
TEST(RouterTest, PacketsForUnservedNetworksStopOnceTheOwnAddressesAreKnown) {
  auto os = std::make_shared<tun::Memory>("t6", 1280);
  fakeStack st;
  auto r = newRouter(os, "t6", logger::Logf(), fakeFactory(&st));
  Addr peer = Addr::V4(100, 64, 0, 9), self = Addr::V4(100, 64, 0, 1);
  Addr unserved = Addr::V4(10, 8, 0, 1), inside = Addr::V4(10, 9, 0, 1);
  ASSERT_TRUE(writeOne(*r, ipv4(peer, unserved)));
  EXPECT_EQ(os->Take(std::chrono::seconds(5)).value()[19], 1) << "everything passes before";
  r->setLocal({self});
  auto batch = [&](std::vector<Addr> dsts) {
    std::vector<std::vector<std::uint8_t>> store;
    for (Addr d : dsts) {
      store.emplace_back(16);
      auto p = ipv4(peer, d);
      store.back().insert(store.back().end(), p.begin(), p.end());
    }
    std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
    auto n = r->Write(bufs, 16);
    std::vector<Addr> got;
    while (auto p = os->Take(std::chrono::milliseconds(0))) got.push_back(Addr::V4((*p)[16], (*p)[17], (*p)[18], (*p)[19]));
    return std::pair{n.value_or(0), got};
  };
  EXPECT_EQ(batch({unserved, self, unserved}), (std::pair{std::size_t(3), std::vector<Addr>{self}}));
  ASSERT_TRUE(r->serve({Prefix(Addr::V4(10, 9, 0, 0), 16)}, self));
  EXPECT_EQ(batch({unserved, Addr::V4(100, 64, 0, 10), self, inside}), (std::pair{std::size_t(4), std::vector<Addr>{self}}));
  EXPECT_EQ(st.injected.size(), 1u) << "the route's packet went to the stack";
  (void)r->Close();
}

TEST(RouterTest, ANewerRouterStaysCurrentWhenAnOlderCloses) {
  auto d1 = std::make_shared<tun::Memory>("t1", 1280);
  auto d2 = std::make_shared<tun::Memory>("t2", 1280);
  auto r1 = newRouter(d1, "t1", logger::Logf());
  auto r2 = newRouter(d2, "t2", logger::Logf());
  ASSERT_TRUE(r1->Close());
  EXPECT_EQ(currentRouter(), r2);
  ASSERT_TRUE(r2->Close());
  EXPECT_FALSE(currentRouter());
}

std::vector<std::uint8_t> payload(const std::vector<std::uint8_t>& buf, std::size_t size) {
  return {buf.begin() + 16, buf.begin() + 16 + static_cast<std::ptrdiff_t>(size)};
}

TEST(RouterTest, TheStacksPacketsWakeAReadWaitingOnTheSystem) {
  auto os = std::make_shared<tun::Memory>("t4", 1280);
  fakeStack st;
  auto r = newRouter(os, "t4", logger::Logf(), fakeFactory(&st));
  ASSERT_TRUE(r->serve({Prefix(Addr::V4(0, 0, 0, 0), 0)}, Addr()));
  Addr peer = Addr::V4(100, 64, 0, 9);
  std::vector<std::vector<std::uint8_t>> store(4, std::vector<std::uint8_t>(2000));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(4);

  auto waiting = std::async(std::launch::async, [&] { return r->Read(bufs, sizes, 16); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  st.emit(ipv4(Addr::V4(8, 8, 8, 8), peer));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto n = waiting.get();
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(payload(store[0], sizes[0]), ipv4(Addr::V4(8, 8, 8, 8), peer));

  // Both sides waiting: every packet comes, none waits for the other side.
  for (std::uint8_t i = 1; i <= 3; i++) {
    os->Inject(ipv4(peer, Addr::V4(10, 0, 0, i)));
    st.emit(ipv4(Addr::V4(10, 0, 1, i), peer));
  }
  int fromOS = 0, fromStack = 0;
  for (int reads = 0; reads < 6 && fromOS + fromStack < 6; reads++) {
    auto m = r->Read(bufs, sizes, 16);
    ASSERT_TRUE(m);
    for (std::size_t i = 0; i < *m; i++) (store[i][16 + 12] == 100 ? fromOS : fromStack)++;
  }
  EXPECT_EQ(fromOS, 3);
  EXPECT_EQ(fromStack, 3);
  (void)r->Close();
}

TEST(RouterTest, AClosedSystemSideReportsOnceAndLeavesTheStacksPackets) {
  auto dev = std::make_shared<tun::Memory>("t3", 1280);
  auto os = dev;
  fakeStack st;
  auto r = newRouter(dev, "t3", logger::Logf(), fakeFactory(&st));
  ASSERT_TRUE(r->serve({Prefix(Addr::V4(0, 0, 0, 0), 0)}, Addr()));
  // Two stack packets are queued, then the system side fails.
  st.emit(ipv4(Addr::V4(8, 8, 8, 8), Addr::V4(100, 64, 0, 9)));
  st.emit(ipv4(Addr::V4(8, 8, 4, 4), Addr::V4(100, 64, 0, 9)));
  ASSERT_TRUE(os->Close());
  std::vector<std::vector<std::uint8_t>> store(4, std::vector<std::uint8_t>(2000));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(4);
  std::size_t got = 0;
  bool sawErr = false;
  for (int i = 0; i < 4 && !(sawErr && got == 2); i++) {
    auto n = r->Read(bufs, sizes, 16);
    if (n) {
      got += *n;
    } else {
      EXPECT_FALSE(sawErr) << "the system's error came twice";
      sawErr = true;
    }
  }
  EXPECT_EQ(got, 2u);
  EXPECT_TRUE(sawErr);
  // Afterwards only the stack's packets come.
  st.emit(ipv4(Addr::V4(8, 8, 8, 8), Addr::V4(100, 64, 0, 9)));
  auto n = r->Read(bufs, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  (void)r->Close();
}

// A UDP datagram (without a UDP checksum) from src:sport to dst:dport, with
// a valid header checksum, for a real system to take.
std::vector<std::uint8_t> udp4(Addr src, std::uint16_t sport, Addr dst, std::uint16_t dport) {
  auto p = ipv4(src, dst, 17);
  p[3] = 32;
  p.resize(32);
  p[8] = 64;
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  p[25] = 12;
  std::uint16_t sum = internetChecksum({p.data(), 20});
  p[10] = static_cast<std::uint8_t>(sum >> 8);
  p[11] = static_cast<std::uint8_t>(sum);
  return p;
}

// Datagrams waiting on fd, waiting up to `first` for the first of them.
int datagrams(int fd, int first) {
  int n = 0;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, n == 0 ? first : 0) == 1) {
    char buf[64];
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) < 0) break;
    n++;
  }
  return n;
}

// A node whose system forwards IP, with a network beside it that it does
// not offer: peers' packets to that network never reach it, while packets
// to the node itself still arrive.
TEST(RouterNamespaceTest, AForwardingSystemGetsNoPacketsForUnofferedNetworks) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "sysctl"}, .tun = true}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  netnstest::Lab lab("qmfwd");
  ASSERT_TRUE(lab.Add("node"));
  ASSERT_TRUE(lab.Add("lan"));
  ASSERT_TRUE(lab.Link("node", "lan0", "lan", "eth0", "10.78.0.1/24", "10.78.0.2/24"));
  ASSERT_TRUE(lab.Exec("node", {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  auto dev = lab.Within("node", [] { return tun::CreateLinux("qmf%d", 1280); });
  ASSERT_TRUE(dev) << dev.error().message();
  std::shared_ptr<tun::Device> os = std::move(*dev);
  auto name = os->Name();
  ASSERT_TRUE(name);
  ASSERT_TRUE(lab.IP("node", {"addr", "add", "100.64.0.1/10", "dev", *name}));
  ASSERT_TRUE(lab.IP("node", {"link", "set", *name, "up"}));
  int outside = lab.Within("lan", [] { return errors::Expected<int>(netnstest::UDPSocket("10.78.0.2", 9999)); }).value_or(-1);
  int own = lab.Within("node", [] { return errors::Expected<int>(netnstest::UDPSocket("100.64.0.1", 9998)); }).value_or(-1);
  ASSERT_GE(outside, 0);
  ASSERT_GE(own, 0);

  fakeStack st;
  auto r = newRouter(os, *name, logger::Logf(), fakeFactory(&st));
  r->setLocal({Addr::V4(100, 64, 0, 1)});
  const Addr peer = Addr::V4(100, 64, 0, 9);
  constexpr int kSent = 20;
  for (int i = 0; i < kSent; i++) ASSERT_TRUE(writeOne(*r, udp4(peer, 5000, Addr::V4(10, 78, 0, 2), 9999)));
  ASSERT_TRUE(writeOne(*r, udp4(peer, 5000, Addr::V4(100, 64, 0, 1), 9998)));
  EXPECT_EQ(datagrams(own, 10'000), 1) << "the node's own address";
  EXPECT_EQ(datagrams(outside, 1000), 0) << "of " << kSent << " to the network the node does not offer";
  (void)r->Close();
  ::close(outside);
  ::close(own);
}

// A system side whose next `failures` reads fail.
class flakyDevice final : public tun::Memory {
 public:
  using tun::Memory::Memory;
  std::atomic<int> failures{0}, reads{0};
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    reads++;
    if (failures > 0) {
      failures--;
      return errors::Fail("tun read: input/output error");
    }
    return tun::Memory::Read(bufs, sizes, offset);
  }
};

// A failed read of the system is reported and tried again after a pause
// that doubles up to its cap, never sooner; the stack's packets come during
// the pause, and a success ends the run of pauses.
TEST(RouterTest, AFailedSystemReadIsTriedAgainAfterACappedPause) {
  using std::chrono::milliseconds;
  clock::FakeClock clk;
  logger::Recorder log;
  auto os = std::make_shared<flakyDevice>("t5", 1280);
  fakeStack st;
  auto r = newRouter(os, "t5", log.logf(), fakeFactory(&st), clk);
  ASSERT_TRUE(r->serve({Prefix(Addr::V4(0, 0, 0, 0), 0)}, Addr()));
  std::vector<std::vector<std::uint8_t>> store(4, std::vector<std::uint8_t>(2000));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(4);
  auto read = [&] { return std::async(std::launch::async, [&] { return r->Read(bufs, sizes, 16); }); };

  // 10 ms, doubling, at most 2 s.
  std::vector<milliseconds> pauses;
  for (milliseconds p(10); pauses.size() < 10; p = std::min(p * 2, netstackRouter::kReadRetryMax)) pauses.push_back(p);
  EXPECT_EQ(pauses.back(), milliseconds(2000));
  os->failures = static_cast<int>(pauses.size()) + 1;
  auto first = r->Read(bufs, sizes, 16);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "tun read: input/output error");
  for (std::size_t i = 0; i < pauses.size(); i++) {
    auto next = read();
    ASSERT_TRUE(clk.WaitForWaiters(1));
    clk.Advance(pauses[i] - std::chrono::nanoseconds(1));
    EXPECT_EQ(clk.Waiters(), 1u) << "pause " << i;
    EXPECT_EQ(os->reads, static_cast<int>(i) + 1) << "no read before the pause ends";
    clk.Advance(std::chrono::nanoseconds(1));
    EXPECT_FALSE(next.get()) << "pause " << i;
  }
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "tunnel: reading from the system: tun read: input/output error; trying again in 10ms"});

  // The stack's packet comes during the pause without a read of the system.
  auto stackPkt = read();
  ASSERT_TRUE(clk.WaitForWaiters(1));
  st.emit(ipv4(Addr::V4(8, 8, 8, 8), Addr::V4(100, 64, 0, 9)));
  auto n = stackPkt.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(os->reads, static_cast<int>(pauses.size()) + 1);

  // After the pause the system's packets come again, and the next failure
  // pauses for the first pause only.
  os->Inject(ipv4(Addr::V4(100, 64, 0, 1), Addr::V4(100, 64, 0, 9)));
  auto osPkt = read();
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(pauses.back());
  n = osPkt.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  os->failures = 1;
  EXPECT_FALSE(r->Read(bufs, sizes, 16));
  os->Inject(ipv4(Addr::V4(100, 64, 0, 1), Addr::V4(100, 64, 0, 9)));
  osPkt = read();
  ASSERT_TRUE(clk.WaitForWaiters(1));
  clk.Advance(pauses.front());
  n = osPkt.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(log.Lines().size(), 2u);
  (void)r->Close();
}

}  // namespace
}  // namespace qm::client
