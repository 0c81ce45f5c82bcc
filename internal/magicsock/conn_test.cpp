// The sockets, the bind, the own endpoint list, STUN, the network watch and
// the relay manager.
#include <algorithm>
#include <functional>
#include <iterator>
#include <thread>

#include "internal/magicsock/rig_test.h"
#include "internal/relay/udp.h"
#include "internal/wg/noise.h"
#include "testing/stunserver/server.h"

namespace qm::magicsock {
namespace {

using namespace testutil;

struct Received {
  std::vector<std::vector<std::uint8_t>> pkts;
  std::vector<wg::EndpointPtr> eps;
};

// One receive call with n buffers.
errors::Expected<Received> receive(const wg::ReceiveFunc& fn, std::size_t n) {
  std::vector<std::vector<std::uint8_t>> store(n, std::vector<std::uint8_t>(2048));
  std::vector<std::span<std::uint8_t>> bufs(store.begin(), store.end());
  std::vector<std::size_t> sizes(n);
  std::vector<wg::EndpointPtr> eps(n);
  auto got = fn(bufs, sizes, eps);
  if (!got) return std::unexpected(got.error());
  Received r;
  for (std::size_t i = 0; i < *got; i++) {
    r.pkts.emplace_back(store[i].begin(), store[i].begin() + sizes[i]);
    r.eps.push_back(eps[i]);
  }
  return r;
}

TEST(Bind, DatagramsAreToldApart) {
  Rig rig;
  auto bind = rig.conn->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->port, rig.conn->LocalPort());
  // The queue (relay and spray sockets), then the IPv4 socket and, where
  // there is one, the IPv6 socket.
  ASSERT_GE(opened->receivers.size(), 2u);
  ASSERT_LE(opened->receivers.size(), 3u);
  const auto& fromV4 = opened->receivers[1];
  auto sender = *relay::UDPSocket::Listen(AP("127.0.0.1:0"));
  const auto to = netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), rig.conn->LocalPort());

  std::vector<std::uint8_t> stunLike(20, 0);
  stunLike[4] = 0x21, stunLike[5] = 0x12, stunLike[6] = 0xA4, stunLike[7] = 0x42;
  auto notStun = stunLike;
  notStun[0] = 0x40;
  std::vector<std::uint8_t> disco50(50, 7);
  std::copy(disco::kMagic.begin(), disco::kMagic.end(), disco50.begin());
  // STUN is handled in place; the rest reaches WireGuard in order.
  // STUN comes empty (the device skips it).
  auto other = *relay::UDPSocket::Listen(AP("127.0.0.1:0"));
  std::vector<std::uint8_t> data1(40, 1), data2(40, 2), data3(40, 3);
  for (const auto& p : {stunLike, notStun, disco50, stunLike, data1}) ASSERT_TRUE(sender->SendTo(p, to));
  ASSERT_TRUE(other->SendTo(data2, to));
  ASSERT_TRUE(sender->SendTo(data3, to));
  Received got;
  while (got.pkts.size() < 7) {
    auto more = receive(fromV4, 16);
    ASSERT_TRUE(more);
    got.pkts.insert(got.pkts.end(), more->pkts.begin(), more->pkts.end());
    got.eps.insert(got.eps.end(), more->eps.begin(), more->eps.end());
  }
  EXPECT_EQ(got.pkts, (std::vector<std::vector<std::uint8_t>>{{}, notStun, disco50, {}, data1, data2, data3}));
  // An unknown source is an address endpoint, each datagram its own
  // source's.
  std::string senderAt = fmt::format("127.0.0.1:{}", sender->LocalPort());
  for (std::size_t i : {1u, 4u, 6u}) EXPECT_EQ(got.eps[i]->DstToString(), senderAt) << i;
  EXPECT_EQ(got.eps[5]->DstToString(), fmt::format("127.0.0.1:{}", other->LocalPort()));

  // A second open fails; closing ends a waiting receive call; then it opens again.
  auto again = bind->Open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "magicsock: bind already open");
  const pid_t receiver = testwait::ThreadID();
  std::thread closer([&] {
    EXPECT_TRUE(testwait::Blocked(receiver));
    (void)bind->Close();
  });
  auto ended = receive(fromV4, 16);
  closer.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(wg::ErrBindClosed));
  EXPECT_FALSE(receive(opened->receivers[0], 16));

  // Closed, the transport reads the socket itself; opened again, the new
  // receive function has it back.
  ASSERT_TRUE(sender->SendTo(stunLike, to));
  auto reopened = bind->Open(0);
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(sender->SendTo(notStun, to));
  Received last;
  while (last.pkts.empty() || last.pkts.back() != notStun) {
    auto more = receive(reopened->receivers[1], 16);
    ASSERT_TRUE(more);
    last.pkts.insert(last.pkts.end(), more->pkts.begin(), more->pkts.end());
  }
}

TEST(Bind, BuffersGoRoundAndKeepEachPacketsBytes) {
  // More datagrams than the receive queue holds, long and short by turns,
  // through the queue (whose buffers are reused) and straight from the
  // socket: each packet must come out with its own length and bytes, in
  // order.
  Rig rig;
  auto bind = rig.conn->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  auto sender = *relay::UDPSocket::Listen(AP("127.0.0.1:0"));
  const auto to = netaddr::AddrPort(netaddr::Addr::V4(127, 0, 0, 1), rig.conn->LocalPort());
  auto ep = std::make_shared<wg::AddrEndpoint>(AP("192.0.2.1:41641"));
  auto packet = [](std::uint32_t i) {
    std::vector<std::uint8_t> p(i % 3 == 0 ? 1400 : 10 + i % 50, static_cast<std::uint8_t>(i));
    wg::StoreLE32(p.data(), i);
    return p;
  };
  struct way {
    const char* name;
    std::function<void(const std::vector<std::uint8_t>&)> send;
    std::size_t receiver;
  } ways[] = {
      {"queue", [&](const auto& p) { rig.c->deliver(p, ep); }, 0},
      {"socket", [&](const auto& p) { ASSERT_TRUE(sender->SendTo(p, to)); }, 1},
  };
  for (const auto& w : ways) {
    constexpr std::uint32_t kChunk = 500, kTotal = 3 * kRecvQueue;
    std::uint32_t next = 0;
    for (std::uint32_t sent = 0; sent < kTotal; sent += kChunk) {
      for (std::uint32_t i = sent; i < sent + kChunk; i++) w.send(packet(i));
      while (next < sent + kChunk) {
        auto got = receive(opened->receivers[w.receiver], 16);
        ASSERT_TRUE(got) << w.name;
        for (const auto& p : got->pkts) {
          ASSERT_EQ(p, packet(next)) << w.name << " packet " << next;
          next++;
        }
      }
    }
  }
}

TEST(Bind, ReceiveBatchesAndEndpoints) {
  Rig rig;
  auto bind = rig.conn->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  auto ep = std::make_shared<wg::AddrEndpoint>(AP("192.0.2.1:41641"));
  for (int i = 0; i < 40; i++) rig.c->deliver(std::vector<std::uint8_t>(10, static_cast<std::uint8_t>(i)), ep);
  EXPECT_EQ(receive(opened->receivers[0], 16)->pkts.size(), 16u);
  EXPECT_EQ(receive(opened->receivers[0], 16)->pkts.size(), 16u);
  auto last = receive(opened->receivers[0], 16);
  ASSERT_EQ(last->pkts.size(), 8u);
  EXPECT_EQ(last->pkts.back(), std::vector<std::uint8_t>(10, 39));
  // A packet longer than the buffer is cut to it.
  rig.c->deliver(std::vector<std::uint8_t>(3000, 1), ep);
  EXPECT_EQ(receive(opened->receivers[0], 1)->pkts[0].size(), 2048u);

  // Endpoint texts: a node key in hex (either case) names the peer.
  auto k = keyOf(0xab);
  auto hex = k.Hex();
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  auto pe = bind->ParseEndpoint(hex);
  ASSERT_TRUE(pe);
  EXPECT_EQ((*pe)->DstToString(), k.Hex());
  EXPECT_EQ((*pe)->DstIP().String(), "fdab:5555:5555:5555:5555:5555:5555:5555");
  EXPECT_EQ((*pe)->DstToBytes(), std::vector<std::uint8_t>(k.bytes.begin(), k.bytes.end()));
  EXPECT_EQ(*bind->ParseEndpoint(k.Hex()), *pe) << "one endpoint object per peer";
  EXPECT_EQ(rig.conn->PeerStatus().size(), 1u);
  // A peer with no address and no relay is not worth a handshake yet.
  EXPECT_FALSE((*pe)->Reachable());
  auto ae = bind->ParseEndpoint("192.0.2.1:41641");
  ASSERT_TRUE(ae);
  EXPECT_EQ((*ae)->DstToBytes(), (std::vector<std::uint8_t>{192, 0, 2, 1, 0xa9, 0xa2}));
  EXPECT_FALSE(bind->ParseEndpoint(k.Hex().substr(0, 62)));

  // An address that later belongs to a peer goes through its path choice.
  Remote r(keyOf(0x9a), rig);
  auto rp = *bind->ParseEndpoint(r.key.Hex());
  rig.conn->SetPeers({r.config({})});
  EXPECT_FALSE(rp->Reachable());
  rig.conn->SetPeers({r.config({AP("203.0.113.9:41641")})});
  EXPECT_TRUE(rp->Reachable()) << "an address from the map";
  EXPECT_FALSE((*pe)->Reachable()) << "a peer that left the map";
  rig.connectRelay();
  rig.addAddr(r.key, AP("192.0.2.1:41641"));
  rig.take();
  std::vector<std::uint8_t> pkt(60, 4);
  std::span<const std::uint8_t> one[] = {pkt};
  ASSERT_TRUE(bind->Send(one, *ae));
  auto sent = rig.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].to.IsValid()) << "through the relay, as the peer has no fresh path";

  struct foreign : wg::Endpoint {
    std::string DstToString() const override { return "x"; }
    std::vector<std::uint8_t> DstToBytes() const override { return {}; }
    netaddr::Addr DstIP() const override { return {}; }
  };
  auto bad = bind->Send(one, std::make_shared<foreign>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "magicsock: unknown endpoint type");
}

TEST(Conn, PortFallbackIPv6PortAndCloseTwice) {
  auto holder = *relay::UDPSocket::Listen(AP("0.0.0.0:0"));
  logger::Recorder log;
  Options o;
  o.Port = holder->LocalPort();
  o.DiscoKey = *disco::GenerateKey();
  o.Logf = log.logf();
  auto c = Conn::New(o);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE((*c)->LocalPort(), o.Port);
  EXPECT_TRUE(log.Contains(fmt::format("UDP port {} unavailable (", o.Port)));
  EXPECT_TRUE(log.Contains("); using a random port"));
  if ((*c)->impl().pc6) {
    EXPECT_EQ((*c)->impl().port6, (*c)->LocalPort());
  }
  EXPECT_TRUE((*c)->Close());
  EXPECT_TRUE((*c)->Close());
}

// A delayed call runs on the clock's timers exactly at its time; once the
// transport closes, a pending one never runs.
TEST(Conn, DelayedCallsRunOnTheClockAndNotAfterClose) {
  Rig r(Rig::Setup{.tap = false, .clockTimers = true});
  std::atomic<int> ran = 0;
  r.c->afterFunc(5s, [&] { ran++; });
  r.c->afterFunc(8s, [&] { ran += 10; });
  r.clk.Advance(5s - 1ns);
  EXPECT_EQ(ran, 0);
  r.clk.Advance(1ns);
  EXPECT_EQ(ran, 1);
  r.conn->Close();
  r.clk.Advance(10s);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(r.clk.Timers(), 0u) << "a closed transport left a timer on the clock";
}

TEST(Conn, CloseReleasesThePortAtOnce) {
  // The owner may keep the closed transport a while (a tunnel rebuilt after
  // a stale connection holds the previous one until the new one runs): the
  // next transport must still get the configured port.
  logger::Recorder log;
  Options o;
  o.DiscoKey = *disco::GenerateKey();
  o.Logf = log.logf();
  auto first = Conn::New(o);
  ASSERT_TRUE(first) << first.error().message();
  o.Port = (*first)->LocalPort();
  bool had6 = (*first)->impl().pc6 != nullptr && (*first)->impl().port6 == o.Port;
  ASSERT_TRUE((*first)->Close());
  auto second = Conn::New(o);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->LocalPort(), o.Port);
  EXPECT_FALSE(log.Contains("unavailable")) << log.Lines().back();
  if (had6) {
    EXPECT_EQ((*second)->impl().port6, o.Port);
  }
  // The closed one fails its sends quietly instead of reaching the new socket.
  auto bind = (*first)->Bind();
  std::vector<std::uint8_t> pkt(40, 1);
  std::span<const std::uint8_t> one[] = {pkt};
  EXPECT_TRUE(bind->Send(one, std::make_shared<wg::AddrEndpoint>(AP("127.0.0.1:9"))));
}

TEST(Endpoints, ListFromSTUNMappingIPv6AndLocalNetworks) {
  Rig rig;
  auto* c = rig.c;
  auto list = [&](std::map<std::string, netaddr::AddrPort> seen, std::vector<netaddr::Prefix> nets,
                  std::vector<netaddr::Addr> v6 = {}) {
    task::MutexLock lock(c->mu);
    c->stunSeen = std::move(seen);
    c->localNets = std::move(nets);
    c->local6 = std::move(v6);
    c->updateEndpointsLocked();
    return c->endpoints;
  };
  const std::uint16_t port = c->port;
  auto at = [&](const char* a, std::uint16_t p) { return netaddr::AddrPort(*netaddr::Addr::Parse(a), p); };

  // Two servers that see two ports: each once, plus the public address with
  // the local port.
  auto both = std::vector<netaddr::AddrPort>{at("203.0.113.7", 41641), at("203.0.113.7", port)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(list({{"s1", at("203.0.113.7", port)}, {"s2", at("203.0.113.7", 41641)}}, {}), both);
  EXPECT_EQ(list({{"s1", at("203.0.113.7", 41641)}}, {}), both);
  // A mesh address is never an endpoint.
  EXPECT_TRUE(list({{"s1", at("100.100.1.1", 41641)}}, {}).empty());
  // The cut to 16 comes before sorting: the STUN entry and the first 15 networks.
  std::vector<netaddr::Prefix> twenty;
  for (int i = 20; i > 0; i--) twenty.emplace_back(netaddr::Addr::V4(10, 0, 0, static_cast<std::uint8_t>(i)), 8);
  auto cut = list({{"s1", at("203.0.113.7", port)}}, twenty);
  ASSERT_EQ(cut.size(), 16u);
  EXPECT_EQ(cut.front(), at("10.0.0.6", port));
  EXPECT_EQ(cut.back(), at("203.0.113.7", port));
  // IPv6 addresses with the IPv6 port while IPv6 is in use; a signal per change.
  if (c->pc6) {
    rig.conn->EndpointsChanged().TryReceive();
    auto v6 = list({}, {}, {*netaddr::Addr::Parse("2001:db8::1"), *netaddr::Addr::Parse("2001:db8::2")});
    EXPECT_EQ(v6.size(), 2u);
    EXPECT_EQ(v6[0], netaddr::AddrPort(*netaddr::Addr::Parse("2001:db8::1"), c->port6));
    EXPECT_TRUE(rig.conn->EndpointsChanged().TryReceive());
    // Turning IPv6 off ends a fresh IPv6 path at once.
    Remote r(keyOf(0x9a), rig);
    rig.conn->SetPeers({r.config()});
    rig.with(r.key, [&](peer& p) {
      p.best = AP("[2001:db8::9]:41641");
      p.bestAt = rig.c->now();
    });
    EXPECT_EQ(rig.status(r.key).path, PathKind::direct);
    rig.conn->SetIPv6(false);
    EXPECT_EQ(rig.status(r.key).path, PathKind::none);
    EXPECT_TRUE(rig.conn->Endpoints().empty());
    EXPECT_TRUE(rig.conn->EndpointsChanged().TryReceive());
    rig.conn->SetIPv6(false);
    EXPECT_FALSE(rig.conn->EndpointsChanged().TryReceive());
  }
}

TEST(Endpoints, STUNRoundTripAndStaleAnswers) {
  auto server = stuntest::Server::Start(AP("127.0.0.1:0"));
  ASSERT_TRUE(server);
  Rig rig({.tap = false});
  const std::string name = (*server)->Addr().String();
  rig.conn->SetSTUNServers({name});
  const netaddr::AddrPort self(netaddr::Addr::V4(127, 0, 0, 1), rig.conn->LocalPort());
  ASSERT_TRUE(testwait::Eventually([&] {
    auto eps = rig.conn->Endpoints();
    return std::find(eps.begin(), eps.end(), self) != eps.end();
  }));
  // The line is written after the transport lets go of its lock, so it may
  // come a moment after the endpoint.
  EXPECT_TRUE(testwait::Eventually([&] { return rig.log.Contains(fmt::format("STUN {}: public address {}", name, self)); }));
  // The same list again sends nothing: a round would begin by forgetting
  // the requests in flight, the marker among them.
  auto answered = (*server)->Answered();
  const stun::TxID marker = stun::NewTxID();
  {
    task::MutexLock lock(rig.c->mu);
    rig.c->stunPending[marker] = name;
  }
  rig.conn->SetSTUNServers({name});
  {
    task::MutexLock lock(rig.c->mu);
    EXPECT_EQ(rig.c->stunPending.size(), 1u);
    EXPECT_TRUE(rig.c->stunPending.contains(marker));
    rig.c->stunPending.clear();
  }
  EXPECT_EQ((*server)->Answered(), answered);

  // An answer to a request older than the latest ones is ignored.
  stun::TxID old{};
  {
    task::MutexLock lock(rig.c->mu);
    old = rig.c->stunPending.empty() ? stun::TxID{} : rig.c->stunPending.begin()->first;
    rig.c->stunSeen.clear();
    rig.c->updateEndpointsLocked();
  }
  rig.c->sendSTUN();
  ASSERT_TRUE(testwait::Eventually([&] { return !rig.conn->Endpoints().empty(); }));
  {
    task::MutexLock lock(rig.c->mu);
    rig.c->stunSeen.clear();
    rig.c->updateEndpointsLocked();
  }
  old = stun::NewTxID();
  {
    task::MutexLock lock(rig.c->mu);
    rig.c->stunPending.clear();
  }
  rig.c->handleSTUN(stuntest::Response(old, AP("203.0.113.7:41641")));
  EXPECT_TRUE(rig.conn->Endpoints().empty());
}

TEST(NetworkWatch, ChangesAndSleepResetPaths) {
  Rig rig({.nets = {PFX("192.168.1.23/24")}});
  Remote r(keyOf(0x9a), rig);
  rig.conn->SetPeers({r.config({AP("203.0.113.9:41641")})});
  rig.conn->SetSTUNServers({"127.0.0.1:3478"});
  auto makeDirect = [&] {
    rig.with(r.key, [&](peer& p) {
      p.best = AP("203.0.113.9:41641");
      p.bestAt = rig.c->now();
    });
  };
  auto stunSent = [&] {
    auto sent = rig.take();
    return std::count_if(sent.begin(), sent.end(), [](const outPacket& o) { return stun::Is(o.pkt); });
  };
  auto changes = [&] {
    auto l = rig.log.Lines();
    return std::count(l.begin(), l.end(), "network changed; re-discovering paths");
  };
  rig.take();
  Mono t = rig.c->now();

  // A regular tick with the same networks changes nothing.
  makeDirect();
  rig.c->rescan(t + 3s, t);
  EXPECT_EQ(changes(), 0);
  EXPECT_EQ(rig.status(r.key).path, PathKind::direct);
  EXPECT_EQ(stunSent(), 0);

  // A gap of more than 12 s between ticks is a sleep: paths reset, STUN at once.
  auto relay = rig.connectRelay();
  rig.c->rescan(t + 16s, t + 3s);
  EXPECT_EQ(changes(), 1);
  EXPECT_NE(rig.status(r.key).path, PathKind::direct);
  EXPECT_EQ(stunSent(), 1);
  EXPECT_TRUE(relay->isClosed()) << "the relay reconnects over the new network";

  // Another network.
  makeDirect();
  {
    std::lock_guard lock(rig.mu);
    rig.nets = {PFX("10.1.0.5/16")};
  }
  rig.c->rescan(t + 19s, t + 16s);
  EXPECT_EQ(changes(), 2);
  EXPECT_NE(rig.status(r.key).path, PathKind::direct);
  EXPECT_EQ(rig.conn->Endpoints(), (std::vector<netaddr::AddrPort>{AP(fmt::format("10.1.0.5:{}", rig.c->port))}));
}

TEST(Relay, SetRelayReconnectsRenewsAndResendsInitiations) {
  struct Dialed {
    std::string url, ticket;
    std::shared_ptr<fakeRelay> link;
  };
  std::mutex mu;
  std::vector<Dialed> dials;
  Rig rig({.dial = [&](const task::Context&, const std::string& url,
                       const std::string& ticket) -> errors::Expected<std::shared_ptr<relayLink>> {
    auto l = std::make_shared<fakeRelay>();
    std::lock_guard lock(mu);
    dials.push_back({url, ticket, l});
    return l;
  }});
  auto dialCount = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  auto link = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return dials.at(i).link;
  };
  Remote waiting(keyOf(0x9a), rig), direct(keyOf(0x9b), rig);
  rig.conn->SetPeers({waiting.config(), direct.config()});
  std::vector<std::uint8_t> init(148, 0);
  init[0] = 1;
  rig.c->sendToPeer(waiting.key, init);
  rig.c->sendToPeer(direct.key, init);
  rig.with(direct.key, [&](peer& p) {
    p.best = AP("203.0.113.9:41641");
    p.bestAt = rig.c->now();
  });
  rig.take();

  EXPECT_EQ(rig.conn->RelayStatus().connected, false);
  rig.conn->SetRelay("http://relay.test", "t1");
  ASSERT_TRUE(testwait::Eventually([&] { return rig.conn->RelayStatus().connected; }));
  EXPECT_TRUE(rig.log.WaitFor("relay http://relay.test: connected", 5s));
  // The waiting initiation goes through the relay (sent just after the
  // connection is marked up); the peer with a fresh path gets none.
  std::vector<outPacket> sent;
  ASSERT_TRUE(testwait::Eventually([&] {
    std::ranges::move(rig.take(), std::back_inserter(sent));
    return !sent.empty();
  }));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, waiting.key);
  EXPECT_EQ(sent[0].pkt, init);
  EXPECT_FALSE(sent[0].to.IsValid());

  // Same settings: only a wake-up. A new ticket: one renewal, same connection.
  rig.conn->SetRelay("http://relay.test", "t1");
  rig.conn->SetRelay("http://relay.test", "t2");
  // Only a closed connection is dialed again.
  EXPECT_FALSE(link(0)->isClosed());
  EXPECT_EQ(dialCount(), 1u);
  {
    auto first = link(0);
    std::lock_guard lock(first->mu);
    EXPECT_EQ(first->renewals, std::vector<std::string>{"t2"});
  }

  // Frames: a peer gone, a WireGuard packet from a stranger (dropped) and
  // from the peer (delivered, clears the mark).
  auto bind = rig.conn->Bind();
  auto opened = bind->Open(0);
  ASSERT_TRUE(opened);
  link(0)->in.TryPush(relay::Frame{waiting.key.bytes, {}, true});
  ASSERT_TRUE(testwait::Eventually([&] { return rig.status(waiting.key).path == PathKind::none; }));
  link(0)->in.TryPush(relay::Frame{keyOf(0x01).bytes, std::vector<std::uint8_t>(40, 1), false});
  link(0)->in.TryPush(relay::Frame{waiting.key.bytes, std::vector<std::uint8_t>(40, 2), false});
  auto got = receive(opened->receivers[0], 16);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->pkts.size(), 1u);
  EXPECT_EQ(got->pkts[0], std::vector<std::uint8_t>(40, 2));
  EXPECT_EQ(got->eps[0]->DstToString(), waiting.key.Hex());
  EXPECT_EQ(rig.status(waiting.key).path, PathKind::relay);

  // A new URL drops the connection and dials the new one with the new ticket.
  rig.conn->SetRelay("http://other.test", "t3");
  ASSERT_TRUE(testwait::Eventually([&] { return dialCount() == 2 && rig.conn->RelayStatus().connected; }));
  EXPECT_TRUE(link(0)->isClosed());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(dials[1].url, "http://other.test");
    EXPECT_EQ(dials[1].ticket, "t3");
    std::lock_guard l2(dials[0].link->mu);
    EXPECT_EQ(dials[0].link->renewals.size(), 1u);
  }
  EXPECT_TRUE(rig.log.Contains("relay http://relay.test: disconnected (use of closed network connection); reconnecting"));
  EXPECT_EQ(rig.conn->RelayStatus().url, "http://other.test");
}

TEST(Relay, FailedDialsAndShortLivedConnectionsBackOff) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> at;  // the fake clock's reading at each dial
  std::atomic<bool> fail{true};
  clock::Clock* clk = nullptr;
  Rig rig({.dial = [&](const task::Context&, const std::string&,
                       const std::string&) -> errors::Expected<std::shared_ptr<relayLink>> {
    {
      std::lock_guard lock(mu);
      at.push_back(clk->Monotonic());
    }
    if (fail) return errors::Fail("dial tcp: connection refused");
    // A relay that drops every client right after the welcome.
    auto l = std::make_shared<fakeRelay>();
    l->Close();
    return std::shared_ptr<relayLink>(l);
  }});
  clk = &rig.clk;
  auto dials = [&] {
    std::lock_guard lock(mu);
    return at.size();
  };
  // Moves the fake clock on in 100 ms steps, each once the relay task waits,
  // until n dials were made.
  auto until = [&](std::size_t n) {
    for (int i = 0; i < 1000 && dials() < n; i++) {
      rig.clk.WaitForWaiters(1, 2s);
      if (dials() < n) rig.clk.Advance(100ms);
    }
    return dials() >= n;
  };
  auto gap = [&](std::size_t i) {
    std::lock_guard lock(mu);
    return at[i] - at[i - 1];
  };
  rig.conn->SetRelay("http://relay.test", "t");
  ASSERT_TRUE(until(5));
  // The waits between failed dials double: 1 (or less: the wake-up of
  // SetRelay may cut it short), 2, 4 and 8 s.
  EXPECT_LE(gap(1), 1100ms);
  for (std::size_t i = 2; i <= 4; i++) {
    auto want = std::chrono::seconds(1 << (i - 1));
    EXPECT_GE(gap(i), want) << i;
    EXPECT_LE(gap(i), want + 200ms) << i;
  }
  // One log line for the repeated error.
  auto lines = rig.log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "relay http://relay.test: dial tcp: connection refused (retrying)"), 1);
  EXPECT_EQ(rig.conn->RelayStatus().err, "dial tcp: connection refused");

  // A connection that dies at once is not redialled in a tight loop: it
  // counts as a failure, and the wait keeps growing (16 s, then the 30 s cap).
  fail = false;
  ASSERT_TRUE(until(6));
  // While that connection lives its keepalive sleeps on the clock too;
  // moving the clock then would not count towards the next wait, so wait
  // for the drop first.
  ASSERT_TRUE(rig.log.WaitFor("relay http://relay.test: disconnected", 10s));
  ASSERT_TRUE(until(7));
  EXPECT_GE(gap(6), 16s);
  EXPECT_TRUE(rig.log.Contains("relay http://relay.test: connected"));
}

}  // namespace
}  // namespace qm::magicsock
