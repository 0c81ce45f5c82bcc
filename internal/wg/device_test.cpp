#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "internal/tun/memory.h"
#include "internal/wg/device.h"
#include "internal/wg/device_impl.h"
#include "internal/wg/ippacket_test.h"
#include "internal/wg/membind.h"
#include "internal/wg/noise.h"
#include "testing/wait/wait.h"

namespace qm::wg {
namespace {

using namespace std::chrono_literals;

netaddr::AddrPort AP(std::string_view s) { return *netaddr::AddrPort::Parse(s); }

using wg::testutil::ipPacket;

// Every datagram on the memory network, with a switch to drop some.
class Wire {
 public:
  struct Seen {
    std::vector<std::uint8_t> data;
    netaddr::AddrPort from, to;
    std::uint32_t type() const { return data.size() >= 4 ? LoadLE32(data.data()) : 0; }
  };
  using Pred = std::function<bool(const Seen&)>;

  // A drop rule may move the clock, whose timers may send more packets on
  // the same thread: the lock may be taken again there.
  bool OnPacket(std::span<const std::uint8_t> pkt, netaddr::AddrPort from, netaddr::AddrPort to) {
    Seen s{{pkt.begin(), pkt.end()}, from, to};
    bool drop;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      drop = drop_ && drop_(s);
    }
    cv_.notify_all();
    return !drop;
  }
  void Drop(Pred p) {
    std::lock_guard lock(mu_);
    drop_ = std::move(p);
  }
  std::size_t Count(const Pred& p) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(), p));
  }
  // Waits until at least n datagrams match.
  bool WaitCount(const Pred& p, std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::count_if(seen_.begin(), seen_.end(), p) >= static_cast<long>(n); });
  }
  std::optional<Seen> Last(const Pred& p) {
    std::lock_guard lock(mu_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (p(*it)) return *it;
    }
    return std::nullopt;
  }

 private:
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Seen> seen_;
  Pred drop_;
};

struct Node {
  std::string name;
  Key priv, pub;
  netaddr::AddrPort addr;
  std::string tunnelIP;
  std::shared_ptr<tun::Memory> tun = std::make_shared<tun::Memory>();
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  std::atomic<bool> underLoad{false};
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Advance(1h);  // monotonic readings an hour in, as a running machine's
    net_->SetTap([this](auto pkt, auto from, auto to) { return wire_.OnPacket(pkt, from, to); });
    init(a_, "a", "192.0.2.1:51820", "10.99.0.1");
    b_.tun = std::make_shared<tun::Memory>("mem1", 1280);  // a smaller MTU than a's 1420
    init(b_, "b", "192.0.2.2:51821", "10.99.0.2");
    // a knows where b is; b learns a's endpoint from a's handshake.
    ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\nallowed_ip=10.99.0.2/32\n", ToHex(b_.pub),
                                            b_.addr.String())));
    ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.99.0.1/32\n", ToHex(a_.pub))));
    ASSERT_TRUE(a_.dev->Up());
    ASSERT_TRUE(b_.dev->Up());
  }
  void TearDown() override {
    a_.dev->Close();
    b_.dev->Close();
  }

  void init(Node& n, std::string name, std::string_view addr, std::string tunnelIP,
            std::function<std::uint64_t()> random = {}, std::optional<std::chrono::nanoseconds> timerSlack = {}) {
    n.name = std::move(name);
    n.priv = GeneratePrivateKey();
    n.pub = PublicKey(n.priv);
    n.addr = AP(addr);
    n.tunnelIP = std::move(tunnelIP);
    if (!n.bind) n.bind = net_->NewBind(n.addr.addr());
    Options o;
    o.clk = &clock_;
    o.workers = 2;
    o.underLoad = [&n] { return n.underLoad.load(); };
    o.random = std::move(random);
    o.timerSlack = timerSlack;
    n.dev = std::make_unique<Device>(n.tun, n.bind, Logger{}, o);
    ASSERT_TRUE(n.dev->IpcSet(fmt::format("private_key={}\nlisten_port={}\n", ToHex(n.priv), n.addr.port())));
  }

  // Sends one packet from -> to through the tunnel and expects it out of
  // the other side unchanged.
  void carry(Node& from, Node& to, std::uint8_t tag, std::size_t payload = 40) {
    auto pkt = ipPacket(from.tunnelIP, to.tunnelIP, tag, payload);
    from.tun->Inject(pkt);
    auto got = to.tun->Take(5s);
    ASSERT_TRUE(got) << "packet " << int(tag) << " from " << from.name << " did not arrive";
    EXPECT_EQ(*got, pkt);
  }

  Wire::Pred from(const Node& n, std::uint32_t type) {
    return [addr = n.addr, type](const Wire::Seen& s) { return s.from == addr && s.type() == type; };
  }
  Wire::Pred keepaliveFrom(const Node& n) {
    return [addr = n.addr](const Wire::Seen& s) {
      return s.from == addr && s.type() == MessageTransport && s.data.size() == MinTransportSize;
    };
  }

  static std::string getValue(Device& d, std::string_view key) {
    auto text = d.IpcGet();
    if (!text) return {};
    std::string k = std::string(key) + "=";
    auto at = text->find("\n" + k);
    if (at == std::string::npos) return {};
    at += 1 + k.size();
    return text->substr(at, text->find('\n', at) - at);
  }

  // Waits until the device has taken in at least `bytes` from its peer.
  static void waitRx(Device& d, std::uint64_t bytes) {
    EXPECT_TRUE(testwait::Eventually([&] { return std::stoull(getValue(d, "rx_bytes")) >= bytes; }));
    ASSERT_GE(std::stoull(getValue(d, "rx_bytes")), bytes);
  }

  std::shared_ptr<MemNetwork> net_ = std::make_shared<MemNetwork>();
  Wire wire_;
  clock::FakeClock clock_;
  Node a_, b_;
};

TEST_F(DevicePair, HandshakeCarriesTrafficBothWaysAndReports) {
  carry(a_, b_, 1);
  carry(b_, a_, 2);
  carry(a_, b_, 3);
  carry(a_, b_, 4, 1420 - 28);  // full size on a's side, above b's own MTU
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), 1u);
  EXPECT_EQ(wire_.Count(from(b_, MessageResponse)), 1u);

  // b learnt a's endpoint from the handshake; both report the handshake time
  // and the bytes carried.
  EXPECT_EQ(getValue(*b_.dev, "endpoint"), "192.0.2.1:51820");
  for (Node* n : {&a_, &b_}) {
    EXPECT_EQ(getValue(*n->dev, "last_handshake_time_sec"), std::to_string(clock_.Now().UnixNano() / 1000000000)) << n->name;
    EXPECT_GT(std::stoull(getValue(*n->dev, "rx_bytes")), 0u) << n->name;
    EXPECT_GT(std::stoull(getValue(*n->dev, "tx_bytes")), 0u) << n->name;
  }
  // The direct read agrees with the text protocol, and knows only peers.
  for (auto [n, peer] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    auto st = n->dev->Stats(wgkey::NodeKey{peer->pub});
    ASSERT_TRUE(st) << n->name;
    EXPECT_EQ(st->rxBytes, std::stoull(getValue(*n->dev, "rx_bytes"))) << n->name;
    EXPECT_EQ(st->txBytes, std::stoull(getValue(*n->dev, "tx_bytes"))) << n->name;
    EXPECT_EQ(st->lastHandshakeNanos, clock_.Now().UnixNano()) << n->name;
    EXPECT_FALSE(n->dev->Stats(wgkey::NodeKey{n->pub})) << n->name;
    // Read in one pass: each key's slot is that peer's counters, nothing
    // for keys that are no peer, whatever the slot held before.
    const wgkey::NodeKey keys[] = {wgkey::NodeKey{n->pub}, wgkey::NodeKey{peer->pub}, wgkey::NodeKey{}};
    std::optional<PeerStats> many[3] = {PeerStats{.rxBytes = 9}, std::nullopt, PeerStats{.txBytes = 9}};
    n->dev->Stats(keys, many);
    EXPECT_FALSE(many[0]) << n->name;
    EXPECT_EQ(many[1], st) << n->name;
    EXPECT_FALSE(many[2]) << n->name;
  }
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nremove=true\n", ToHex(b_.pub))));
  EXPECT_FALSE(a_.dev->Stats(wgkey::NodeKey{b_.pub}));
  const wgkey::NodeKey gone[] = {wgkey::NodeKey{b_.pub}};
  std::optional<PeerStats> after[1];
  a_.dev->Stats(gone, after);
  EXPECT_FALSE(after[0]);
}

TEST_F(DevicePair, ReplayedInitiationAndDataAreRejected) {
  carry(a_, b_, 1);
  auto init = wire_.Last(from(a_, MessageInitiation));
  auto data = wire_.Last([&](const Wire::Seen& s) { return s.from == a_.addr && s.type() == MessageTransport && s.data.size() > MinTransportSize; });
  ASSERT_TRUE(init && data);
  std::uint32_t session = b_.dev->LocalIndexForTest(ToHex(a_.pub));
  ASSERT_NE(session, 0u);

  auto src = std::make_shared<AddrEndpoint>(a_.addr);
  b_.dev->ReceiveSync(data->data, src);
  EXPECT_EQ(b_.tun->Pending(), 0u) << "a replayed data packet reached the TUN device";

  clock_.Advance(1s);
  b_.dev->ReceiveSync(init->data, src);
  EXPECT_EQ(wire_.Count(from(b_, MessageResponse)), 1u) << "a replayed initiation was answered";
  EXPECT_EQ(b_.dev->LocalIndexForTest(ToHex(a_.pub)), session);

  // The session still works.
  carry(a_, b_, 2);
}

TEST_F(DevicePair, CrossedInitiationsCompleteWithoutWaitingForARetry) {
  // Both sides know where the other is and start a handshake at the same
  // moment; each takes the other's initiation before the answer to its own.
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\n", ToHex(a_.pub), a_.addr.String())));
  wire_.Drop([](const Wire::Seen& s) { return s.type() == MessageInitiation || s.type() == MessageResponse; });
  auto toB = ipPacket(a_.tunnelIP, b_.tunnelIP, 1), toA = ipPacket(b_.tunnelIP, a_.tunnelIP, 2);
  a_.tun->Inject(toB);
  b_.tun->Inject(toA);
  ASSERT_TRUE(wire_.WaitCount(from(a_, MessageInitiation), 1) && wire_.WaitCount(from(b_, MessageInitiation), 1));
  auto fromA = std::make_shared<AddrEndpoint>(a_.addr), fromB = std::make_shared<AddrEndpoint>(b_.addr);
  a_.dev->ReceiveSync(wire_.Last(from(b_, MessageInitiation))->data, fromB);
  b_.dev->ReceiveSync(wire_.Last(from(a_, MessageInitiation))->data, fromA);
  auto ra = wire_.Last(from(a_, MessageResponse)), rb = wire_.Last(from(b_, MessageResponse));
  ASSERT_TRUE(ra && rb);

  // The answers still complete both handshakes: the waiting packets arrive
  // while the injected clock stands still, so no retry could have sent them.
  wire_.Drop(nullptr);
  a_.dev->ReceiveSync(rb->data, fromB);
  b_.dev->ReceiveSync(ra->data, fromA);
  auto got = b_.tun->Take(5s);
  ASSERT_TRUE(got) << "a's packet did not arrive";
  EXPECT_EQ(*got, toB);
  got = a_.tun->Take(5s);
  ASSERT_TRUE(got) << "b's packet did not arrive";
  EXPECT_EQ(*got, toA);
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), 1u);
  EXPECT_EQ(wire_.Count(from(b_, MessageInitiation)), 1u);
  carry(a_, b_, 3);
  carry(b_, a_, 4);
}

// a keeps the exchange of its private key with b's public key for its
// initiations to b; a new private key replaces it, and b, told of a's new
// public key, answers the next initiation.
TEST_F(DevicePair, ANewPrivateKeyIsUsedForTheNextHandshake) {
  carry(a_, b_, 1);
  Key priv = GeneratePrivateKey();
  a_.dev->SetPrivateKey(wgkey::PrivateKey(priv));
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nremove=true\npublic_key={}\nallowed_ip=10.99.0.1/32\n",
                                         ToHex(a_.pub), ToHex(PublicKey(priv)))));
  a_.priv = priv;
  a_.pub = PublicKey(priv);
  clock_.Advance(RekeyTimeout);  // past the first initiation's
  carry(a_, b_, 2);
  carry(b_, a_, 3);
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), 2u);
}

// No exchange works with a low-order public key (all zeros here): a peer
// with one gets no initiation, at first or on any retry, and the others
// are not held up by it.
TEST_F(DevicePair, APeerWithALowOrderKeyGetsNoInitiation) {
  auto bad = AP("192.0.2.3:51822");
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\nallowed_ip=10.99.0.3/32\n", ToHex(Key{}),
                                         bad.String())));
  a_.tun->Inject(ipPacket(a_.tunnelIP, "10.99.0.3", 1));
  carry(a_, b_, 2);  // read after the first: its peer's attempt is over
  for (int i = 0; i < 20; i++) clock_.Advance(RekeyTimeout);
  EXPECT_EQ(wire_.Count([&](const Wire::Seen& s) { return s.to == bad; }), 0u);
}

TEST_F(DevicePair, RoamingFollowsTheLastAuthenticatedPacket) {
  carry(a_, b_, 1);
  // The next data packet from a reaches b from another address, as after a
  // NAT rebinding.
  std::atomic<bool> divert{true};
  std::vector<std::uint8_t> held;
  std::mutex heldMu;
  wire_.Drop([&](const Wire::Seen& s) {
    if (!divert || s.from != a_.addr || s.type() != MessageTransport || s.data.size() == MinTransportSize) return false;
    std::lock_guard lock(heldMu);
    held = s.data;
    divert = false;
    return true;
  });
  a_.tun->Inject(ipPacket(a_.tunnelIP, b_.tunnelIP, 2));
  ASSERT_TRUE(wire_.WaitCount([](const Wire::Seen& s) { return s.type() == MessageTransport && s.data.size() > MinTransportSize; }, 2));
  std::vector<std::uint8_t> pkt;
  {
    std::lock_guard lock(heldMu);
    pkt = held;
  }
  ASSERT_FALSE(pkt.empty());
  b_.dev->ReceiveSync(pkt, std::make_shared<AddrEndpoint>(AP("198.51.100.7:4242")));
  EXPECT_TRUE(b_.tun->Take(1s));
  EXPECT_EQ(getValue(*b_.dev, "endpoint"), "198.51.100.7:4242");

  // A forged packet from a third address does not move the endpoint.
  std::vector<std::uint8_t> forged = pkt;
  StoreLE64(forged.data() + 8, 999);
  b_.dev->ReceiveSync(forged, std::make_shared<AddrEndpoint>(AP("203.0.113.9:1")));
  EXPECT_EQ(getValue(*b_.dev, "endpoint"), "198.51.100.7:4242");
}

// Packets read together are taken as runs of one session: each packet is
// still checked on its own, and the endpoint is that of the last packet
// that passed.
TEST_F(DevicePair, ABatchOfOneSessionIsCheckedPacketByPacket) {
  carry(a_, b_, 1);
  auto old = wire_.Last([&](const Wire::Seen& s) { return s.from == a_.addr && s.type() == MessageTransport && s.data.size() > MinTransportSize; });
  ASSERT_TRUE(old);
  // a's next packets are held back from b and handed over as one batch.
  auto isData = [&](const Wire::Seen& s) {
    return s.from == a_.addr && s.type() == MessageTransport && s.data.size() > MinTransportSize;
  };
  wire_.Drop(isData);
  std::vector<std::vector<std::uint8_t>> sent = {ipPacket(a_.tunnelIP, b_.tunnelIP, 2), ipPacket("10.99.0.77", b_.tunnelIP, 3),
                                                 ipPacket(a_.tunnelIP, b_.tunnelIP, 4), ipPacket(a_.tunnelIP, b_.tunnelIP, 5)};
  for (auto& p : sent) a_.tun->Inject(p);
  ASSERT_TRUE(wire_.WaitCount(isData, 1 + sent.size()));
  std::vector<std::vector<std::uint8_t>> sealed;  // by counter: as injected
  for (std::uint64_t c = 1; c <= sent.size(); c++) {
    auto m = wire_.Last([&](const Wire::Seen& s) { return isData(s) && LoadLE64(s.data.data() + 8) == c; });
    ASSERT_TRUE(m) << "counter " << c;
    sealed.push_back(m->data);
  }
  std::vector<std::uint8_t> forged = sealed[2];
  forged.back() ^= 1;
  auto at = [](std::string_view a) { return std::make_shared<AddrEndpoint>(AP(a)); };
  // Consecutive datagrams from one place share the endpoint, as the
  // transport gives them.
  EndpointPtr shared = at("198.51.100.4:4");
  std::uint64_t rxBefore = std::stoull(getValue(*b_.dev, "rx_bytes"));
  Device::Datagram batch[] = {
      {sealed[0], at("198.51.100.1:1")},
      {sealed[1], at("198.51.100.2:2")},  // authentic, but from outside a's allowed IPs
      {forged, at("203.0.113.1:1")},      // fails to open
      {sealed[2], at("198.51.100.3:3")},
      {old->data, shared},                // replayed
      {sealed[3], shared},
      {sealed[2], at("203.0.113.3:3")},   // replayed within the batch
  };
  b_.dev->ReceiveSync(batch);
  for (std::size_t i : {0u, 2u, 3u}) {
    auto got = b_.tun->Take(1s);
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(*got, sent[i]) << "packet " << i;
  }
  EXPECT_EQ(b_.tun->Pending(), 0u);
  EXPECT_EQ(getValue(*b_.dev, "endpoint"), "198.51.100.4:4");
  std::uint64_t fresh = 0;
  for (auto& m : sealed) fresh += m.size();
  EXPECT_EQ(std::stoull(getValue(*b_.dev, "rx_bytes")) - rxBefore, fresh);
}

// A batch read from the system with packets for the peer among others that
// go nowhere (no peer, not IP): each of the peer's packets gets its own
// counter, in the order read, and arrives once.
TEST_F(DevicePair, ABatchReadFromTheSystemTakesOneCounterPerPacketInOrder) {
  carry(a_, b_, 1);
  std::vector<std::vector<std::uint8_t>> burst, want;
  for (std::uint8_t i = 0; i < 40; i++) {
    want.push_back(ipPacket(a_.tunnelIP, b_.tunnelIP, static_cast<std::uint8_t>(10 + i), 20 + i));
    burst.push_back(want.back());
    if (i % 7 == 3) burst.push_back(ipPacket(a_.tunnelIP, "10.99.0.77", i, 30));
    if (i % 11 == 5) burst.push_back({0x00, 0x01, 0x02});
  }
  a_.tun->InjectBatch(burst);
  for (std::size_t i = 0; i < want.size(); i++) {
    auto got = b_.tun->Take(5s);
    ASSERT_TRUE(got) << "packet " << i << " did not arrive";
    EXPECT_EQ(*got, want[i]) << i;
  }
  EXPECT_FALSE(b_.tun->Take(50ms)) << "a packet arrived twice or went to the wrong peer";
  for (std::uint64_t c = 0; c <= want.size(); c++) {
    auto counter = [&, c](const Wire::Seen& s) {
      return s.from == a_.addr && s.type() == MessageTransport && s.data.size() >= 16 && LoadLE64(s.data.data() + 8) == c;
    };
    EXPECT_EQ(wire_.Count(counter), 1u) << "counter " << c;
  }
}

TEST_F(DevicePair, PacketsFromOutsideThePeersAllowedIPsAreDropped) {
  carry(a_, b_, 1);
  b_.tun->Inject(ipPacket("10.99.0.77", a_.tunnelIP, 2));
  carry(b_, a_, 3);  // arrives first: the spoofed one was dropped
  EXPECT_EQ(a_.tun->Pending(), 0u);
}

TEST_F(DevicePair, UnderLoadTheInitiatorNeedsACookie) {
  b_.underLoad = true;
  a_.tun->Inject(ipPacket(a_.tunnelIP, b_.tunnelIP, 1));
  ASSERT_TRUE(wire_.WaitCount(from(b_, MessageCookieReply), 1));
  EXPECT_EQ(wire_.Count(from(b_, MessageResponse)), 0u);
  // a retries after the rekey timeout, now with a MAC bound to the cookie.
  std::optional<std::vector<std::uint8_t>> got;
  for (int i = 0; i < 10 && !got; i++) {
    clock_.Advance(5400ms);
    got = b_.tun->Take(300ms);
  }
  ASSERT_TRUE(got) << "no handshake under load";
  EXPECT_EQ(wire_.Count(from(b_, MessageResponse)), 1u);
}

TEST_F(DevicePair, HandshakeRetriesThenGivesUp) {
  wire_.Drop([&](const Wire::Seen& s) { return s.from == a_.addr; });
  a_.tun->Inject(ipPacket(a_.tunnelIP, b_.tunnelIP, 1));
  ASSERT_TRUE(wire_.WaitCount(from(a_, MessageInitiation), 1));
  for (int i = 0; i < 30; i++) {
    clock_.Advance(5400ms);
  }
  // The first initiation and 19 retries over about 90 seconds, then silence.
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), 20u);
}

// A peer that never answers: after the handshake attempts give up, the
// persistent keepalive starts no more of them until something shows the
// peer may be back.
TEST_F(DevicePair, PersistentKeepaliveRestsOnceHandshakesGiveUp) {
  auto run = [&](std::chrono::seconds d) {
    for (std::chrono::milliseconds t = 0s; t < d; t += 250ms) {
      clock_.Advance(250ms);
    }
  };
  auto inits = [&] { return wire_.Count(from(a_, MessageInitiation)); };
  wire_.Drop([&](const Wire::Seen& s) { return s.from == a_.addr; });
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", ToHex(b_.pub))));
  clock_.Advance(0s);  // the timers due now
  EXPECT_EQ(inits(), 1u);
  run(115s);
  // The first initiation and 3 retries, one per keepalive interval, over
  // about 100 seconds.
  EXPECT_EQ(inits(), 4u);
  run(600s);
  EXPECT_EQ(inits(), 4u) << "the keepalive started handshakes to a peer that never answered";

  // Data for the peer tries again with the standard 19 retries, and the
  // keepalive rests again after.
  a_.tun->Inject(ipPacket(a_.tunnelIP, b_.tunnelIP, 1));
  ASSERT_TRUE(wire_.WaitCount(from(a_, MessageInitiation), 5));
  run(115s);
  EXPECT_EQ(inits(), 24u);
  run(300s);
  EXPECT_EQ(inits(), 24u);

  // The same endpoint set again changes nothing; a new one wakes the keepalive.
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\n", ToHex(b_.pub), b_.addr.String())));
  run(60s);
  EXPECT_EQ(inits(), 24u);
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nendpoint=192.0.2.9:51821\n", ToHex(b_.pub))));
  clock_.Advance(0s);  // the timers due now
  EXPECT_EQ(inits(), 25u);
  run(115s);
  EXPECT_EQ(inits(), 28u);
  run(300s);
  EXPECT_EQ(inits(), 28u);

  // So does a wake from the owner (the peer's addresses changed), once.
  a_.dev->Wake(wgkey::NodeKey{b_.pub});
  clock_.Advance(0s);  // the timers due now
  EXPECT_EQ(inits(), 29u);
  a_.dev->Wake(wgkey::NodeKey{b_.pub});
  run(115s);
  EXPECT_EQ(inits(), 32u);
  run(300s);
  EXPECT_EQ(inits(), 32u);

  // A handshake from the peer wakes it too, and a peer that answers keeps
  // its keepalives every 25 s, past the time the attempts would give up.
  wire_.Drop(nullptr);
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\n", ToHex(a_.pub), a_.addr.String())));
  carry(b_, a_, 2);
  // Each keepalive comes 25 s after the last packet either way; which packet
  // was last depends on when the other side's threads ran, so the clock
  // moves a second at a time and each may take up to 35 s.
  std::size_t ka = wire_.Count(keepaliveFrom(a_));
  for (int i = 1; i <= 6; i++) {
    bool sent = false;
    for (int s = 0; s < 35 && !sent; s++) {
      clock_.Advance(1s);
      sent = wire_.WaitCount(keepaliveFrom(a_), ka + i, 20ms);
    }
    ASSERT_TRUE(sent) << "keepalive " << i;
  }
}

// The retry schedule of a handshake nobody answers, exactly: a peer that
// never answered and has only keepalives waiting retries once per
// keepalive interval (few key exchanges for thousands of silent peers);
// data waiting, or a peer that answered before, keeps the standard retry
// every RekeyTimeout. The jitter is drawn from the injected random source
// (0 here).
TEST_F(DevicePair, UnansweredHandshakesRetryOnTheirSchedule) {
  enum Start { KeepaliveOnly, DataWaiting, AnsweredBefore };
  struct Case {
    const char* name;
    Start start;
    std::chrono::nanoseconds interval;
    std::size_t retries;
  };
  int round = 0;
  for (Case c : {Case{"never answered, keepalive only", KeepaliveOnly, 25s, 3},
                 Case{"never answered, data waiting", DataWaiting, RekeyTimeout, MaxTimerHandshakes + 1},
                 Case{"answered before", AnsweredBefore, RekeyTimeout, MaxTimerHandshakes + 1}}) {
    SCOPED_TRACE(c.name);
    Node n;
    init(n, "n", fmt::format("192.0.2.{}:51840", 20 + round), fmt::format("10.99.0.{}", 20 + round), [] { return 0; });
    round++;
    ASSERT_TRUE(n.dev->Up());
    ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip={}/32\n", ToHex(n.pub), n.tunnelIP)));
    ASSERT_TRUE(n.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\nallowed_ip={}/32\n", ToHex(b_.pub),
                                          b_.addr.String(), b_.tunnelIP)));
    auto inits = [&] { return wire_.Count(from(n, MessageInitiation)); };
    auto step = [&](std::chrono::nanoseconds d) { clock_.Advance(d); };
    const std::string keepalive = fmt::format("public_key={}\npersistent_keepalive_interval=25\n", ToHex(b_.pub));
    std::size_t before = 0;
    switch (c.start) {
      case KeepaliveOnly:
        wire_.Drop([&](const Wire::Seen& s) { return s.from == n.addr; });
        ASSERT_TRUE(n.dev->IpcSet(keepalive));
        step(0s);
        break;
      case DataWaiting:
        wire_.Drop([&](const Wire::Seen& s) { return s.from == n.addr; });
        ASSERT_TRUE(n.dev->IpcSet(keepalive));
        n.tun->Inject(ipPacket(n.tunnelIP, b_.tunnelIP, 1));
        ASSERT_TRUE(wire_.WaitCount(from(n, MessageInitiation), 1));
        step(0s);
        break;
      case AnsweredBefore:
        carry(n, b_, 1);
        ASSERT_TRUE(n.dev->IpcSet(keepalive));
        wire_.Drop([&](const Wire::Seen& s) { return s.from == n.addr || s.to == n.addr; });
        // Data went and nothing came back: a new handshake once the
        // keepalive and rekey timeouts have passed.
        before = inits();
        step(KeepaliveTimeout + RekeyTimeout - 1ns);
        ASSERT_EQ(inits(), before);
        step(1ns);
        break;
    }
    ASSERT_EQ(inits(), before + 1);
    for (std::size_t k = 1; k <= c.retries; k++) {
      step(c.interval - 1ns);
      ASSERT_EQ(inits(), before + k) << "retry " << k << " came early";
      step(1ns);
      ASSERT_EQ(inits(), before + k + 1) << "retry " << k << " did not come";
    }
    // Then the handshake gives up, and the keepalive rests.
    for (int i = 0; i < 40; i++) step(25s);
    EXPECT_EQ(inits(), before + c.retries + 1);
    wire_.Drop(nullptr);
    n.dev->Close();
  }
}

// A peer that waits for our keepalive and cannot be reached at first (it is
// not up yet, or its NAT has not opened the way): our handshakes to it,
// paced by the keepalive interval while it never answered, reach it within
// one interval of its coming up, and traffic flows both ways.
TEST_F(DevicePair, PacedHandshakeReachesAPeerThatComesUpLate) {
  Node n;
  init(n, "n", "192.0.2.30:51850", "10.99.0.30", [] { return 0; });
  ASSERT_TRUE(n.dev->Up());
  // b knows no endpoint for n: it waits to hear from n.
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.99.0.30/32\n", ToHex(n.pub))));
  std::atomic<bool> bUp{false};
  wire_.Drop([&](const Wire::Seen& s) { return s.to == b_.addr && !bUp; });
  ASSERT_TRUE(n.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\npersistent_keepalive_interval=25\nallowed_ip={}/32\n",
                                        ToHex(b_.pub), b_.addr.String(), b_.tunnelIP)));
  clock_.Advance(0s);  // the timers due now
  auto toB = [&](const Wire::Seen& s) { return s.from == n.addr && s.type() == MessageInitiation; };
  ASSERT_EQ(wire_.Count(toB), 1u);
  // b comes up 40 s in, between two attempts; the next one, 50 s in, is
  // within 25 s of it.
  clock_.Advance(25s);
  ASSERT_EQ(wire_.Count(toB), 2u);
  clock_.Advance(15s);
  bUp = true;
  clock_.Advance(10s - 1ns);
  ASSERT_EQ(wire_.Count(toB), 2u);
  clock_.Advance(1ns);
  ASSERT_EQ(wire_.Count(toB), 3u);
  ASSERT_TRUE(wire_.WaitCount(from(b_, MessageResponse), 1));
  carry(n, b_, 1);
  carry(b_, n, 2);
  n.dev->Close();
}

TEST_F(DevicePair, TimersOnTheInjectedClock) {
  carry(a_, b_, 1);
  // b got data and sent nothing back: a keepalive after 10 s.
  std::size_t kb = wire_.Count(keepaliveFrom(b_));
  std::uint64_t rx = std::stoull(getValue(*a_.dev, "rx_bytes"));
  clock_.Advance(10s);
  EXPECT_EQ(wire_.Count(keepaliveFrom(b_)), kb + 1);
  waitRx(*a_.dev, rx + MinTransportSize);

  // A persistent keepalive goes out at once and after each quiet interval.
  std::size_t ka = wire_.Count(keepaliveFrom(a_));
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", ToHex(b_.pub))));
  EXPECT_EQ(wire_.Count(keepaliveFrom(a_)), ka + 1);
  clock_.Advance(25s);
  EXPECT_EQ(wire_.Count(keepaliveFrom(a_)), ka + 2);


  // a sent data and heard nothing for 15 s: a new handshake. The 15 s count
  // from the moment the packet left, even when the sending thread only
  // runs again after the clock has moved on: here the time passes while the
  // packet is on the wire. The handshake's timer fires within that move,
  // and from then on b's answers are lost.
  std::atomic<bool> advanceOnData{true};
  wire_.Drop([&](const Wire::Seen& s) {
    if (s.from == a_.addr && s.type() == MessageTransport && s.data.size() > MinTransportSize && advanceOnData.exchange(false))
      clock_.Advance(15400ms);
    return !advanceOnData && s.from == b_.addr;
  });
  std::size_t inits = wire_.Count(from(a_, MessageInitiation));
  carry(a_, b_, 2);
  ASSERT_FALSE(advanceOnData);
  wire_.Drop([&](const Wire::Seen& s) { return s.from == b_.addr; });
  clock_.Advance(0s);  // the timers due now
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), inits + 1);
  ASSERT_TRUE(wire_.WaitCount(from(b_, MessageResponse), 2));  // b made a session, unconfirmed

  // Without a new handshake for three times the session lifetime, every key
  // is wiped.
  wire_.Drop([](const Wire::Seen&) { return true; });
  clock_.Advance(541s);
  EXPECT_EQ(a_.dev->LocalIndexForTest(ToHex(b_.pub)), 0u);
  EXPECT_EQ(b_.dev->LocalIndexForTest(ToHex(a_.pub)), 0u);
}

// A transport whose endpoints have no way to their peer until the test
// opens one.
class GatedBind : public MemBind {
 public:
  using MemBind::MemBind;
  struct Gated : AddrEndpoint {
    using AddrEndpoint::AddrEndpoint;
    std::shared_ptr<std::atomic<bool>> open;
    bool Reachable() const override { return *open; }
  };
  errors::Expected<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = netaddr::AddrPort::Parse(text);
    if (!ap) return std::unexpected(ap.error());
    auto e = std::make_shared<Gated>(*ap);
    e->open = open;
    return e;
  }
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);
};

// The configuration text of `count` peers with a persistent keepalive, all
// at an address where nobody answers.
std::string silentPeers(std::size_t count, int keepalive) {
  std::string text;
  for (std::size_t i = 0; i < count; i++) {
    text += fmt::format("public_key={}\nendpoint=192.0.2.99:9\npersistent_keepalive_interval={}\n",
                        ToHex(PublicKey(GeneratePrivateKey())), keepalive);
  }
  return text;
}

// Peers whose keepalive is switched on together start their handshakes at
// random points of a window that grows with their number, up to their
// keepalive interval, instead of all at once.
TEST_F(DevicePair, FirstHandshakesOfPeersSwitchedOnTogetherSpread) {
  struct Case {
    std::size_t peers;
    int keepalive;
    std::chrono::nanoseconds window;
  };
  int round = 0;
  for (Case c : {Case{400, 1, 1s}, Case{41, 25, 40 * FirstKeepaliveSpacing}}) {
    SCOPED_TRACE(fmt::format("{} peers, keepalive {}s", c.peers, c.keepalive));
    Node n;
    auto rng = std::make_shared<std::mt19937_64>(7);
    init(n, "n", fmt::format("192.0.2.{}:51830", 10 + round++), "10.99.0.9", [rng] { return (*rng)(); });
    ASSERT_TRUE(n.dev->Up());
    ASSERT_TRUE(n.dev->IpcSet(silentPeers(c.peers, c.keepalive)));
    auto inits = [&] { return wire_.Count(from(n, MessageInitiation)); };
    clock_.Advance(0s);  // the timers due now
    std::vector<std::size_t> perTenth;
    std::size_t before = inits();
    for (int i = 0; i < 10; i++) {
      clock_.Advance(c.window / 10);
      perTenth.push_back(inits() - before);
      before = inits();
    }
    // Every peer made its first attempt within the window, about as many in
    // each tenth of it.
    EXPECT_EQ(inits(), c.peers);
    double even = static_cast<double>(c.peers) / 10;
    for (std::size_t k : perTenth) {
      EXPECT_GE(static_cast<double>(k), even / 4) << fmt::format("{}", perTenth);
      EXPECT_LE(static_cast<double>(k), even * 3) << fmt::format("{}", perTenth);
    }
    ASSERT_GT(clock_.Timers(), 0u);  // the retries
    n.dev->Close();
    EXPECT_EQ(clock_.Timers(), 0u) << "a closed device left a timer on the clock";
  }
}

// With a timer slack the device wakes only at its multiples: timers due
// within one slice fire together at its end, none before it.
TEST_F(DevicePair, TimersWithinOneSliceOfTheSlackFireTogetherAtItsEnd) {
  ASSERT_EQ(clock_.MonoNow().time_since_epoch() % 5ms, 0ns);  // a slice begins now
  // Three silent peers switched on together: their first handshakes are due
  // 1, 4 and 9 ms from now.
  auto ns = [](std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()); };
  auto draws = std::make_shared<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{ns(9ms), ns(4ms), ns(1ms)});
  auto random = [draws]() -> std::uint64_t {
    if (draws->empty()) return 0;
    std::uint64_t v = draws->back();
    draws->pop_back();
    return v;
  };
  Node n;
  init(n, "n", "192.0.2.10:51830", "10.99.0.9", random, 5ms);
  ASSERT_TRUE(n.dev->Up());
  ASSERT_TRUE(n.dev->IpcSet(silentPeers(3, 25)));
  auto inits = [&] { return wire_.Count(from(n, MessageInitiation)); };
  std::size_t wakes = clock_.Timers();
  clock_.Advance(5ms - 1ns);
  EXPECT_EQ(inits(), 0u);
  clock_.Advance(1ns);
  EXPECT_EQ(inits(), 2u);
  clock_.Advance(5ms - 1ns);
  EXPECT_EQ(inits(), 2u);
  clock_.Advance(1ns);
  EXPECT_EQ(inits(), 3u);
  // One clock timer for the device all along: the next slice with a retry.
  EXPECT_EQ(clock_.Timers(), wakes);
  n.dev->Close();
}

// A node behind a NAT that lets in only replies, whose first handshake is
// spread among many peers switched on together, still reaches a peer that
// knows no endpoint for it and waits for its keepalive; the peer's traffic
// then comes back through the NAT.
TEST_F(DevicePair, SpreadKeepaliveStillOpensTheWayThroughANAT) {
  std::set<netaddr::AddrPort> opened;  // read and written under the wire's lock
  wire_.Drop([&, a = a_.addr](const Wire::Seen& s) {
    if (s.from == a) opened.insert(s.to);
    return s.to == a && !opened.contains(s.from);
  });
  // b has data for a and nowhere to send it.
  b_.tun->Inject(ipPacket(b_.tunnelIP, a_.tunnelIP, 1));
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", ToHex(b_.pub)) +
                             silentPeers(99, 25)));
  auto toB = [&](const Wire::Seen& s) { return s.from == a_.addr && s.to == b_.addr && s.type() == MessageInitiation; };
  auto window = 99 * FirstKeepaliveSpacing;
  for (auto t = 0ms; t <= window && wire_.Count(toB) == 0; t += 5ms) {
    clock_.Advance(0s);  // the timers due now
    clock_.Advance(5ms);
  }
  ASSERT_EQ(wire_.Count(toB), 1u) << "no handshake within the window";
  auto got = a_.tun->Take(5s);
  ASSERT_TRUE(got) << "b's waiting packet did not come in";
  EXPECT_EQ(*got, ipPacket(b_.tunnelIP, a_.tunnelIP, 1));
  carry(b_, a_, 2);
  carry(a_, b_, 3);
  // The keepalives hold the NAT's way open: one 25 s after the last packet,
  // which is b's keepalive for the data it got, 10 s after it.
  std::size_t ka = wire_.Count(keepaliveFrom(a_));
  std::uint64_t rx = std::stoull(getValue(*a_.dev, "rx_bytes"));
  clock_.Advance(10s);
  waitRx(*a_.dev, rx + MinTransportSize);
  clock_.Advance(25s - 1ns);
  EXPECT_EQ(wire_.Count(keepaliveFrom(a_)), ka);
  clock_.Advance(1ns);
  EXPECT_TRUE(wire_.WaitCount(keepaliveFrom(a_), ka + 1));
}

TEST_F(DevicePair, HandshakesWaitForAPathAndForTheTimersNotTheConfiguration) {
  Node c;
  auto gated = std::make_shared<GatedBind>(net_, AP("192.0.2.3:51822").addr());
  c.bind = gated;
  init(c, "c", "192.0.2.3:51822", "10.99.0.3");
  ASSERT_TRUE(b_.dev->IpcSet(fmt::format("public_key={}\nallowed_ip=10.99.0.3/32\n", ToHex(c.pub))));
  ASSERT_TRUE(c.dev->Up());
  ASSERT_TRUE(c.dev->IpcSet(fmt::format("public_key={}\nendpoint={}\npersistent_keepalive_interval=25\nallowed_ip=10.99.0.2/32\n",
                                        ToHex(b_.pub), b_.addr.String())));
  // The keepalive needs a handshake: the configuration call leaves it to the
  // timers instead of making the key exchange itself.
  EXPECT_EQ(wire_.Count(from(c, MessageInitiation)), 0u);
  // Without a path the timers send nothing either, and look again after the
  // keepalive interval.
  clock_.Advance(0s);  // the timers due now
  EXPECT_EQ(wire_.Count(from(c, MessageInitiation)), 0u);
  *gated->open = true;
  clock_.Advance(25s - 1ms);
  EXPECT_EQ(wire_.Count(from(c, MessageInitiation)), 0u);
  clock_.Advance(1ms);
  EXPECT_EQ(wire_.Count(from(c, MessageInitiation)), 1u);
  carry(c, b_, 1);
  carry(b_, c, 2);
  c.dev->Close();
}

TEST_F(DevicePair, RekeyAfterTimeKeepsTrafficFlowing) {
  carry(a_, b_, 1);
  std::uint32_t first = a_.dev->LocalIndexForTest(ToHex(b_.pub));
  // b's keepalive for the data it got comes after 10 s; once a has it, a
  // asks for no handshake of its own before the session's time is up.
  std::uint64_t rx = std::stoull(getValue(*a_.dev, "rx_bytes"));
  clock_.Advance(10s);
  waitRx(*a_.dev, rx + MinTransportSize);
  clock_.Advance(111s);
  EXPECT_EQ(wire_.Count(from(a_, MessageInitiation)), 1u);
  carry(a_, b_, 2);  // still on the old session, and it asks for a new one
  ASSERT_TRUE(wire_.WaitCount(from(a_, MessageInitiation), 2));
  ASSERT_TRUE(wire_.WaitCount(from(b_, MessageResponse), 2));
  // a moves to the new session once the response is in; b once a uses it.
  EXPECT_TRUE(testwait::Eventually([&] { return a_.dev->LocalIndexForTest(ToHex(b_.pub)) != first; }));
  EXPECT_NE(a_.dev->LocalIndexForTest(ToHex(b_.pub)), first);
  carry(a_, b_, 3);
  carry(b_, a_, 4);
}

TEST_F(DevicePair, DownAndUpAgainReopensTheTransport) {
  carry(a_, b_, 1);
  ASSERT_TRUE(b_.dev->Down());
  EXPECT_EQ(getValue(*b_.dev, "listen_port"), "51821");
  ASSERT_TRUE(b_.dev->Up());
  carry(a_, b_, 2);
  carry(b_, a_, 3);
  // A new listen port takes effect at once on a running device.
  ASSERT_TRUE(b_.dev->IpcSet("listen_port=51999\n"));
  ASSERT_TRUE(a_.dev->IpcSet(fmt::format("public_key={}\nendpoint=192.0.2.2:51999\n", ToHex(b_.pub))));
  carry(a_, b_, 4);
}

// A transport whose endpoints are peers' keys in hex, as the mesh transport
// has them.
class KeyBind : public MemBind {
 public:
  using MemBind::MemBind;
  struct KeyEndpoint : Endpoint {
    std::string hex;
    std::string DstToString() const override { return hex; }
    std::vector<std::uint8_t> DstToBytes() const override { return {hex.begin(), hex.end()}; }
    netaddr::Addr DstIP() const override { return {}; }
  };
  errors::Expected<EndpointPtr> ParseEndpoint(std::string_view text) override {
    parsed.emplace_back(text);
    if (!KeyFromHex(text)) return errors::Fail("not a key");
    auto e = std::make_shared<KeyEndpoint>();
    e->hex = std::string(text);
    return e;
  }
  std::vector<std::string> parsed;
};

// A device over the given transport that is never brought up.
struct ConfigDevice {
  clock::FakeClock clock;
  Device dev;
  explicit ConfigDevice(std::shared_ptr<Bind> bind) : dev(std::make_shared<tun::Memory>(), std::move(bind), Logger{}, opts()) {}
  Options opts() {
    Options o;
    o.clk = &clock;
    o.workers = 1;
    return o;
  }
};

TEST(Config, EndpointTextGoesToTheTransportVerbatim) {
  auto bind = std::make_shared<KeyBind>(std::make_shared<MemNetwork>(), *netaddr::Addr::Parse("192.0.2.1"));
  ConfigDevice cd(bind);
  Device& d = cd.dev;
  std::string peer = ToHex(PublicKey(GeneratePrivateKey()));
  ASSERT_TRUE(d.IpcSet(fmt::format("public_key={0}\nendpoint={0}\n", peer)));
  EXPECT_EQ(bind->parsed, std::vector<std::string>{peer});
  EXPECT_NE(d.IpcGet()->find("endpoint=" + peer + "\n"), std::string::npos);
  d.Close();
}

TEST(Config, SetAndGetFollowTheTextProtocol) {
  ConfigDevice cd(std::make_shared<MemNetwork>()->NewBind(*netaddr::Addr::Parse("192.0.2.1")));
  Device& d = cd.dev;
  Key priv = GeneratePrivateKey(), p1 = PublicKey(GeneratePrivateKey()), p2 = PublicKey(GeneratePrivateKey());
  ASSERT_TRUE(d.IpcSet(fmt::format(
      "private_key={}\nlisten_port=5000\npublic_key={}\nendpoint=192.0.2.9:7\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::1/128\npublic_key={}\nallowed_ip=10.0.0.7/32\n",
      ToHex(priv), ToHex(p1), ToHex(p2))));
  EXPECT_EQ(*d.IpcGet(), fmt::format("private_key={}\nlisten_port=5000\n"
                                     "public_key={}\npreshared_key={}\nprotocol_version=1\nendpoint=192.0.2.9:7\n"
                                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                                     "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::1/128\n"
                                     "public_key={}\npreshared_key={}\nprotocol_version=1\n"
                                     "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                                     "persistent_keepalive_interval=0\nallowed_ip=10.0.0.7/32\n",
                                     ToHex(priv), ToHex(p1), std::string(64, '0'), ToHex(p2), std::string(64, '0')));

  // replace_allowed_ips, remove, update_only on an unknown peer, and a peer
  // with the device's own key.
  Key p3 = PublicKey(GeneratePrivateKey());
  ASSERT_TRUE(d.IpcSet(fmt::format("public_key={}\nreplace_allowed_ips=true\nallowed_ip=10.1.0.0/16\n"
                                   "public_key={}\nremove=true\npublic_key={}\nupdate_only=true\nallowed_ip=10.2.0.0/16\n"
                                   "public_key={}\nallowed_ip=10.3.0.0/16\n",
                                   ToHex(p1), ToHex(p2), ToHex(p3), ToHex(PublicKey(priv)))));
  auto text = *d.IpcGet();
  EXPECT_NE(text.find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.0/24"), std::string::npos);
  EXPECT_EQ(text.find(ToHex(p2)), std::string::npos);
  EXPECT_EQ(text.find(ToHex(p3)), std::string::npos);
  EXPECT_EQ(text.find("10.3.0.0/16"), std::string::npos);

  std::string peer = "public_key=" + ToHex(p1) + "\n";
  const char* bad[] = {
      "private_key=zz", "listen_port=70000", "listen_port=-1", "nonsense", "bogus_key=1", "replace_peers=false",
      "public_key=0011", "endpoint=192.0.2.1:1",  // a peer key before its section
  };
  for (const char* line : bad) {
    auto r = d.IpcSet(std::string(line) + "\n");
    ASSERT_FALSE(r) << line;
    ASSERT_TRUE(r.error().As<IpcErrno>()) << line;
    EXPECT_EQ(r.error().As<IpcErrno>()->value, EINVAL) << line;
  }
  for (const char* line : {"endpoint=nohost", "allowed_ip=10.0.0.0", "persistent_keepalive_interval=x",
                           "protocol_version=2", "remove=yes", "preshared_key=00"}) {
    auto r = d.IpcSet(peer + line + "\n");
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().As<IpcErrno>()->value, EINVAL) << line;
  }

  // Setting the key directly does what "private_key=" does.
  Key other = GeneratePrivateKey();
  d.SetPrivateKey(wgkey::PrivateKey(other));
  EXPECT_TRUE(d.IpcGet()->starts_with("private_key=" + ToHex(other) + "\n"));
  d.Close();
}

// The holders of private keys and the secrets derived from them leave
// zeros behind.
TEST(Secrets, KeyHoldersWipeTheirKeysWhenTheyGo) {
  auto wipedBy = [](auto make, auto secrets) {
    using T = std::remove_pointer_t<decltype(make(nullptr))>;
    alignas(T) std::array<std::uint8_t, sizeof(T)> mem{};
    T* t = make(mem.data());
    std::vector<std::size_t> offsets;
    for (Key* k : secrets(*t)) {
      RandomBytes(*k);
      offsets.push_back(reinterpret_cast<std::uint8_t*>(k) - mem.data());
    }
    t->~T();
    std::vector<bool> zero;
    for (std::size_t off : offsets) zero.push_back(IsZero({mem.data() + off, KeySize}));
    return zero;
  };
  EXPECT_EQ(wipedBy([](void* m) { return new (m) Identity; }, [](Identity& id) { return std::vector<Key*>{&id.priv}; }),
            std::vector<bool>{true});
  EXPECT_EQ(wipedBy([](void* m) { return new (m) Peer; },
                    [](Peer& p) {
                      return std::vector<Key*>{&p.psk, &p.staticStatic, &p.hs.localEphemeral, &p.crossed.localEphemeral};
                    }),
            std::vector<bool>(4, true));
  EXPECT_EQ(wipedBy([](void* m) { return new (m) Keypair; }, [](Keypair& kp) { return std::vector<Key*>{&kp.send, &kp.recv}; }),
            std::vector<bool>(2, true));
}

}  // namespace
}  // namespace qm::wg
