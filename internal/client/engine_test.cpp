#include "internal/client/engine.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "internal/files/tempdir.h"
#include "internal/jsonx/base64.h"
#include "internal/tun/memory.h"
#include "internal/wg/membind.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {
namespace {

using command::FakeRunner;
using netaddr::Addr;
using netaddr::AddrPort;
using netaddr::Prefix;
using Lines = std::vector<std::string>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }
AddrPort ap(std::string_view s) { return *AddrPort::Parse(s); }

// The memory network's bind, reached by node key: the WireGuard text names
// every peer by its hex key, which this bind resolves to the first endpoint
// the transport was given for that peer.
class keyBind final : public wg::Bind {
 public:
  keyBind(std::shared_ptr<wg::MemBind> inner, std::uint16_t port) : inner_(std::move(inner)), port_(port) {}
  errors::Expected<Opened> Open(std::uint16_t) override { return inner_->Open(port_); }
  errors::Expected<void> Close() override { return inner_->Close(); }
  errors::Expected<void> SetMark(std::uint32_t m) override { return inner_->SetMark(m); }
  errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs, const wg::EndpointPtr& ep) override {
    return inner_->Send(bufs, ep);
  }
  errors::Expected<wg::EndpointPtr> ParseEndpoint(std::string_view text) override {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(std::string(text));
    if (it == byKey_.end()) return errors::Fail("no endpoint for {}", text);
    return inner_->ParseEndpoint(it->second.String());
  }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }
  void setPeers(const std::vector<magicsock::PeerConfig>& peers) {
    std::lock_guard lock(mu_);
    for (const auto& p : peers) {
      if (!p.endpoints.empty()) byKey_[p.key.Hex()] = p.endpoints.front();
    }
  }

 private:
  std::shared_ptr<wg::MemBind> inner_;
  std::uint16_t port_;
  std::mutex mu_;
  std::map<std::string, AddrPort> byKey_;
};

// A transport on the memory network that records what the engine tells it.
class memTransport final : public transport {
 public:
  memTransport(const std::shared_ptr<wg::MemNetwork>& net, AddrPort self)
      : self_(self), bind_(std::make_shared<keyBind>(net->NewBind(self.addr()), self.port())) {}
  std::shared_ptr<wg::Bind> Bind() override { return bind_; }
  task::Signal& EndpointsChanged() override { return changed; }
  std::vector<AddrPort> Endpoints() override {
    std::lock_guard lock(mu);
    return endpoints;
  }
  void SetSTUNServers(const std::vector<std::string>& s) override {
    std::lock_guard lock(mu);
    stun = s;
  }
  void SetIPv6(bool on) override {
    std::lock_guard lock(mu);
    ipv6 = on;
  }
  magicsock::Mapping PortMapping() override {
    std::lock_guard lock(mu);
    return mapping;
  }
  void SetPeers(const std::vector<magicsock::PeerConfig>& p) override {
    bind_->setPeers(p);
    std::lock_guard lock(mu);
    peers = p;
  }
  std::vector<magicsock::PeerStatus> PeerStatus() override {
    std::lock_guard lock(mu);
    return status;
  }
  void SetRelay(const std::string& url, const std::string& ticket) override {
    std::lock_guard lock(mu);
    relay = {url, ticket};
  }
  magicsock::RelayState RelayStatus() override {
    std::lock_guard lock(mu);
    return relayState;
  }
  bool RelayUDP() override { return true; }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }

  std::mutex mu;
  task::Signal changed;
  std::vector<AddrPort> endpoints;
  std::vector<std::string> stun;
  std::optional<bool> ipv6;
  magicsock::Mapping mapping;
  std::vector<magicsock::PeerConfig> peers;
  std::vector<magicsock::PeerStatus> status;
  std::pair<std::string, std::string> relay{"unset", "unset"};
  magicsock::RelayState relayState;
  bool closed = false;

 private:
  AddrPort self_;
  std::shared_ptr<keyBind> bind_;
};

// Served-service entries from the test, and the proxy specs the engine set.
class recordingProxies final : public servedProxies {
 public:
  std::pair<std::vector<entry>, std::optional<errors::Error>> load(const std::string&) override { return {entries, {}}; }
  void set(const std::vector<proxySpec>& s) override { sets.push_back(s); }
  std::vector<entry> entries;
  std::vector<std::vector<proxySpec>> sets;
};

class recordingLAN final : public lanForwarder {
 public:
  void Set(Addr self, const std::vector<Addr>& peers) override { calls.emplace_back(self, peers); }
  status Status() override { return st; }
  std::vector<std::pair<Addr, std::vector<Addr>>> calls;
  status st;
};

// One node: its keys, memory TUN device, transport, command runner with
// the macOS layer over it, and its engine.
struct Node {
  wgkey::KeyPair keys = *wgkey::Generate();
  disco::Key disco = *disco::GenerateKey();
  std::string meshIP;
  AddrPort underlay;
  std::shared_ptr<tun::Memory> tun;
  memTransport* ms = nullptr;
  std::shared_ptr<FakeRunner> run = std::make_shared<FakeRunner>();
  std::shared_ptr<recordingProxies> proxies = std::make_shared<recordingProxies>();
  std::shared_ptr<recordingLAN> lan = std::make_shared<recordingLAN>();
  logger::Recorder log;
  files::TempDir dir;
  clock::FakeClock clk;
  std::shared_ptr<engine> eng;

  State state() const {
    State st;
    st.interface = "quillmere0";
    st.listenPort = underlay.port();
    st.privateKey = keys.privateKey;
    st.publicKey = keys.publicKey;
    return st;
  }

  engineConfig config(const std::shared_ptr<wg::MemNetwork>& net, std::string tunName = "utun7") {
    engineConfig cfg;
    cfg.runner = run;
    cfg.net = std::make_shared<osnet::Darwin>(*run);
    cfg.createTUN = [this, tunName](const std::string&, int mtu) -> errors::Expected<std::shared_ptr<tun::Device>> {
      tun = std::make_shared<tun::Memory>(tunName, mtu);
      return tun;
    };
    cfg.newTransport = [this, net](magicsock::Options) -> errors::Expected<std::unique_ptr<transport>> {
      auto t = std::make_unique<memTransport>(net, underlay);
      ms = t.get();
      return std::unique_ptr<transport>(std::move(t));
    };
    cfg.localNetworks = [] { return std::vector<Prefix>{*Prefix::Parse("192.168.1.20/24")}; };
    cfg.clk = &clk;
    cfg.wgOptions.workers = 1;
    cfg.proxies = proxies;
    cfg.lan = lan;
    return cfg;
  }

  void start(const std::shared_ptr<wg::MemNetwork>& net) {
    auto e = newEngine(dir.path(), disco, log.logf(), state(), config(net));
    ASSERT_TRUE(e) << e.error().message();
    eng = *e;
  }

  Peer asPeer(std::string name) const {
    Peer p;
    p.name = std::move(name);
    p.nodeKey = keys.publicKey;
    p.discoKey = disco.Public().String();
    p.ipv4 = meshIP;
    p.endpoints = {underlay.String()};
    p.online = true;
    return p;
  }
};

// An IPv4 packet of protocol proto carrying payload.
std::vector<std::uint8_t> ipPacket(std::string_view src, std::string_view dst, std::string_view payload,
                                   std::uint8_t proto = 17) {
  std::vector<std::uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  auto s = ip(src).As4(), d = ip(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// The peers' configuration lines of the device's "get" answer (without
// counters and handshake times).
std::string peerConfig(engine& e) {
  auto get = e.wgGet();
  if (!get) return "<" + get.error().message() + ">";
  std::string out;
  bool inPeer = false;
  std::string_view rest = *get;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("public_key=")) inPeer = true;
    if (!inPeer) continue;
    for (std::string_view k : {"public_key=", "endpoint=", "persistent_keepalive_interval=", "allowed_ip="}) {
      if (line.starts_with(k)) out += std::string(line) + "\n";
    }
  }
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a.meshIP = "100.64.0.1";
    a.underlay = ap("10.0.0.1:41642");
    b.meshIP = "100.64.0.2";
    b.underlay = ap("10.0.0.2:41642");
  }

  mapResponse mapFor(const Node& self, const std::vector<const Node*>& peers) {
    mapResponse m;
    m.self = self.asPeer("self");
    for (const Node* p : peers) m.peers.push_back(p->asPeer(p == &a ? "a" : "b"));
    return m;
  }

  std::shared_ptr<wg::MemNetwork> net = std::make_shared<wg::MemNetwork>();
  Node a, b;
};

TEST_F(EngineTest, TwoEnginesCarryPacketsBothWays) {
  // One side at a time, so that the handshakes do not cross (crossing
  // ones both fail and are retried only after 5 s).
  a.start(net);
  ASSERT_TRUE(a.eng->apply(a.state(), mapFor(a, {&b})));
  b.start(net);
  ASSERT_TRUE(b.eng->apply(b.state(), mapFor(b, {&a})));

  auto ping = ipPacket("100.64.0.1", "100.64.0.2", "ping");
  a.tun->Inject(ping);
  auto got = b.tun->Take(std::chrono::seconds(7));
  ASSERT_TRUE(got) << "nothing arrived at b";
  EXPECT_EQ(*got, ping);
  auto pong = ipPacket("100.64.0.2", "100.64.0.1", "pong");
  b.tun->Inject(pong);
  got = a.tun->Take(std::chrono::seconds(5));
  ASSERT_TRUE(got) << "nothing arrived at a";
  EXPECT_EQ(*got, pong);

  // The transport's path facts and WireGuard's counters meet in conns.
  magicsock::Key bk;
  ASSERT_TRUE(wgkey::DecodeKey(b.keys.publicKey, bk.bytes));
  a.ms->status = {{bk, "direct", b.underlay, std::chrono::microseconds(1500), {}}};
  auto conns = a.eng->conns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].nodeKey, b.keys.publicKey);
  EXPECT_EQ(conns[0].path, "direct");
  EXPECT_EQ(conns[0].endpoint, "10.0.0.2:41642");
  EXPECT_DOUBLE_EQ(conns[0].latencyMs, 1.5);
  EXPECT_FALSE(conns[0].lastHandshake.IsZero());
  EXPECT_GT(conns[0].rxBytes, 0);
  EXPECT_GT(conns[0].txBytes, 0);

  // A peer that leaves the map leaves WireGuard: a's packets to it go nowhere.
  ASSERT_TRUE(a.eng->apply(a.state(), mapFor(a, {})));
  EXPECT_TRUE(a.eng->wgStats().empty());
  a.tun->Inject(ping);
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(200)));
}

TEST_F(EngineTest, ApplyChangesOnlyWhatDiffers) {
  a.start(net);
  ASSERT_EQ(a.eng->iface(), "utun7");
  mapResponse m = mapFor(a, {&b});
  m.peers[0].endpoints = {"garbage", "10.0.0.2:41642"};
  m.services = {{.name = "web", .vip = "100.100.0.5", .hosts = {b.keys.publicKey}}};
  m.stun = {"192.0.2.3:3478"};
  m.relay = relayInfo{"https://relay.example/", "ticket-1"};
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "ifconfig utun7 inet 100.64.0.1 100.64.0.1 netmask 255.255.255.255 mtu 1280 up",
                                "route -q -n add -inet -host 100.64.0.2 -interface utun7",
                                "route -q -n add -inet -host 100.100.0.5 -interface utun7",
                            }));
  std::string hexB = *b64Hex(b.keys.publicKey);
  std::string conf = peerConfig(*a.eng);
  // The memory transport reports the endpoint it resolved the key to.
  EXPECT_EQ(conf, "public_key=" + hexB + "\nendpoint=10.0.0.2:41642" +
                      "\npersistent_keepalive_interval=25\nallowed_ip=100.64.0.2/32\nallowed_ip=100.100.0.5/32\n");

  // The transport heard of the peer with its parsed endpoints and disco key.
  ASSERT_EQ(a.ms->peers.size(), 1u);
  EXPECT_EQ(a.ms->peers[0].endpoints, std::vector<AddrPort>{b.underlay});
  EXPECT_EQ(a.ms->peers[0].discoKey, b.disco.Public());
  EXPECT_EQ(a.ms->stun, m.stun);
  EXPECT_EQ(a.ms->relay, (std::pair<std::string, std::string>{"https://relay.example/", "ticket-1"}));

  // The same map again: no command at all, and WireGuard holds the same.
  a.run->Reset();
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), Lines{});
  EXPECT_EQ(peerConfig(*a.eng), conf);

  // Without a relay the transport is told to drop it.
  m.relay.reset();
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.ms->relay, (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace qm::client
