#include "internal/client/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/client/netstack/router.h"
#include "internal/files/tempdir.h"
#include "internal/jsonx/base64.h"
#include "internal/tun/memory.h"
#include "internal/wg/membind.h"
#include "internal/wgkey/wgkey.h"
#include "testing/wait/wait.h"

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
    *closedFlag = true;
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
  // Outlives the transport, for tests of engines that failed to start.
  std::shared_ptr<std::atomic<bool>> closedFlag = std::make_shared<std::atomic<bool>>(false);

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

// What the engine hands to the resolver, and its hooks.
class recordingDNS final : public dnsPlane {
 public:
  void setHooks(logger::Logf, std::function<void(const std::vector<Addr>&)>, learnFn l) override { learn = l; }
  void apply(const mapResponse&, Addr, const std::map<std::string, std::vector<Addr>>& a,
             const std::map<std::string, Addr>& f) override {
    apps = a;
    forwards = f;
  }
  learnFn learn;
  std::map<std::string, std::vector<Addr>> apps;
  std::map<std::string, Addr> forwards;
};

class recordingConnector final : public appConnector {
 public:
  void set(const std::vector<AppConnector>& a) override { apps = a; }
  std::pair<std::vector<Addr>, bool> learn(const task::Context&, const std::string& name) override {
    return {{}, name == "mine.example"};
  }
  std::vector<AppConnector> apps;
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
  std::shared_ptr<std::atomic<bool>> msClosed;
  std::shared_ptr<FakeRunner> run = std::make_shared<FakeRunner>();
  std::shared_ptr<recordingProxies> proxies = std::make_shared<recordingProxies>();
  std::shared_ptr<recordingLAN> lan = std::make_shared<recordingLAN>();
  std::shared_ptr<recordingDNS> dns;           // the pass-through resolver when unset
  std::shared_ptr<recordingConnector> conn;    // this machine's connector when unset
  logger::Recorder log;
  files::TempDir dir;
  clock::FakeClock clk;
  std::map<std::string, std::vector<Addr>> names;  // what the name lookups answer
  std::vector<std::string> lookups;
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
      msClosed = t->closedFlag;
      return std::unique_ptr<transport>(std::move(t));
    };
    cfg.localNetworks = [] { return std::vector<Prefix>{*Prefix::Parse("192.168.1.20/24")}; };
    cfg.clk = &clk;
    // Names resolve only through the test's table: no lookup leaves the machine.
    cfg.infra = std::make_shared<infraCache>(&clk, [this](const std::string& host, std::chrono::nanoseconds) {
      lookups.push_back(host);
      auto it = names.find(host);
      return it == names.end() ? std::vector<Addr>{} : it->second;
    });
    cfg.wgOptions.workers = 1;
    cfg.proxies = proxies;
    cfg.lan = lan;
    if (dns) cfg.dns = dns;
    if (conn) cfg.newConnector = [c = conn](auto) { return c; };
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
    p.nodeKey = keys.publicKey.Base64();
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
  magicsock::Key bk = b.keys.publicKey;
  a.ms->status = {{bk, magicsock::PathKind::direct, b.underlay, std::chrono::microseconds(1500), {}}};
  auto conns = a.eng->conns();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].nodeKey, b.keys.publicKey.Base64());
  EXPECT_EQ(conns[0].path, "direct");
  EXPECT_EQ(conns[0].endpoint, "10.0.0.2:41642");
  EXPECT_DOUBLE_EQ(conns[0].latencyMs, 1.5);
  EXPECT_FALSE(conns[0].lastHandshake.IsZero());
  EXPECT_GT(conns[0].rxBytes, 0);
  EXPECT_GT(conns[0].txBytes, 0);

  // A peer that leaves the map leaves WireGuard: a's packets to it go nowhere.
  ASSERT_TRUE(a.eng->apply(a.state(), mapFor(a, {})));
  EXPECT_TRUE(a.eng->wgStats().empty());
  EXPECT_EQ(peerConfig(*a.eng), "") << "the device still has the peer";
  a.tun->Inject(ping);
  EXPECT_FALSE(b.tun->Take(std::chrono::milliseconds(200)));
}

TEST_F(EngineTest, ApplyChangesOnlyWhatDiffers) {
  a.start(net);
  ASSERT_EQ(a.eng->iface(), "utun7");
  mapResponse m = mapFor(a, {&b});
  m.peers[0].endpoints = {"garbage", "10.0.0.2:41642"};
  m.services = {{.name = "web", .vip = "100.100.0.5", .hosts = {b.keys.publicKey.Base64()}}};
  m.stun = {"192.0.2.3:3478"};
  m.relay = relayInfo{"https://relay.example/", "ticket-1"};
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "ifconfig utun7 inet 100.64.0.1 100.64.0.1 netmask 255.255.255.255 mtu 1280 up",
                                "route -q -n add -inet -host 100.64.0.2 -interface utun7",
                                "route -q -n add -inet -host 100.100.0.5 -interface utun7",
                            }));
  std::string hexB = b.keys.publicKey.Hex();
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

  // The peer moves and gets a new disco key: the transport hears both,
  // WireGuard's block stays as it was.
  m.peers[0].endpoints = {"10.0.0.9:41642"};
  disco::Key newDisco = *disco::GenerateKey();
  m.peers[0].discoKey = newDisco.Public().String();
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  ASSERT_EQ(a.ms->peers.size(), 1u);
  EXPECT_EQ(a.ms->peers[0].endpoints, std::vector<AddrPort>{ap("10.0.0.9:41642")});
  EXPECT_EQ(a.ms->peers[0].discoKey, newDisco.Public());
}


TEST_F(EngineTest, ApplyFailuresLeaveTheInstalledStateForTheNextTry) {
  a.start(net);
  mapResponse m = mapFor(a, {&b});
  m.hosting = {{.name = "web", .vip = "100.100.0.9", .ports = {"tcp:443"}, .approved = true}};

  // No own address: nothing runs, not even the DNS and hosting steps.
  mapResponse noSelf = m;
  noSelf.self.ipv4 = "";
  auto r = a.eng->apply(a.state(), noSelf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("own address \"\": ")) << r.error().message();
  EXPECT_EQ(a.run->Lines(), Lines{});
  EXPECT_TRUE(a.proxies->sets.empty());

  // An own address outside the mesh range (a map that gave the node its
  // server's address) is refused the same way: taking it would route the
  // server into the tunnel.
  for (std::string_view bad : {"203.0.113.7", "100.128.0.1", "10.0.0.1", "fd7a:115c:a1e0::1"}) {
    mapResponse foreign = m;
    foreign.self.ipv4 = std::string(bad);
    r = a.eng->apply(a.state(), foreign);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("own address \"{}\": outside the mesh range 100.64.0.0/10", bad));
  }
  EXPECT_EQ(a.run->Lines(), Lines{});
  EXPECT_TRUE(a.ms->peers.empty());
  EXPECT_TRUE(a.proxies->sets.empty());

  // The address command fails: "set address", nothing else.
  a.run->On({"ifconfig", "utun7", "inet", "100.64.0.1", "100.64.0.1", "netmask", "255.255.255.255", "mtu", "1280", "up"},
            {.out = "ifconfig: permission denied", .exitCode = 1});
  r = a.eng->apply(a.state(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("set address: ifconfig utun7 inet 100.64.0.1")) << r.error().message();
  EXPECT_TRUE(a.ms->peers.empty());
  EXPECT_TRUE(a.proxies->sets.empty());

  // A route that fails both ways: "routes", WireGuard already has the peer,
  // hosting still runs; the next map tries the same route again.
  a.run->Reset();
  a.run->On({"ifconfig", "utun7", "inet", "100.64.0.1", "100.64.0.1", "netmask", "255.255.255.255", "mtu", "1280", "up"},
            {});
  a.run->OnPrefix({"route", "-q", "-n", "add", "-inet", "-host", "100.64.0.2"}, {.exitCode = 1});
  a.run->OnPrefix({"route", "-q", "-n", "change", "-inet", "-host", "100.64.0.2"}, {.out = "not in table", .exitCode = 1});
  r = a.eng->apply(a.state(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("routes: route -q -n change -inet -host 100.64.0.2")) << r.error().message();
  EXPECT_EQ(a.eng->wgStats().size(), 1u);
  EXPECT_EQ(a.proxies->sets.size(), 1u);
  EXPECT_EQ(a.ms->relay.first, "unset") << "steps after the routes are skipped";
  EXPECT_EQ(a.run->Lines().back(), "ifconfig utun7 inet 100.100.0.9 100.100.0.9 netmask 255.255.255.255 alias");
  a.run->Reset();
  a.run->OnPrefix({"route", "-q", "-n", "add", "-inet", "-host", "100.64.0.2"}, {});
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), (Lines{"route -q -n add -inet -host 100.64.0.2 -interface utun7"}));
  EXPECT_EQ(a.ms->relay.first, "");
}

TEST_F(EngineTest, PeersThatDoNotQualifyAndPeersThatLeave) {
  a.start(net);
  Node c, d;
  c.meshIP = "10.1.2.3";  // outside the mesh range
  c.underlay = ap("10.0.0.3:41642");
  d.meshIP = "100.64.0.4";
  d.underlay = ap("10.0.0.4:41642");
  mapResponse m = mapFor(a, {&b});
  m.peers.push_back(c.asPeer("c"));
  m.peers.push_back(d.asPeer("d"));
  m.peers.back().discoKey = "bogus";
  Peer badKey = d.asPeer("e");
  badKey.nodeKey = "AAAA";
  badKey.ipv4 = "100.64.0.5";
  m.peers.push_back(badKey);
  ASSERT_TRUE(a.eng->apply(a.state(), m));

  std::string hexB = b.keys.publicKey.Hex(), hexD = d.keys.publicKey.Hex();
  auto stats = a.eng->wgStats();
  EXPECT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats.count(hexB) + stats.count(hexD), 2u);
  ASSERT_EQ(a.ms->peers.size(), 2u);
  EXPECT_TRUE(a.ms->peers[1].discoKey.IsZero()) << "a bad disco key leaves the peer with none";
  EXPECT_EQ(a.run->Lines()[1], "route -q -n add -inet -host 100.64.0.2 -interface utun7");
  EXPECT_EQ(a.run->Lines().size(), 3u);

  // d leaves: removed from WireGuard, the transport and the routes.
  a.run->Reset();
  m.peers.erase(m.peers.begin() + 2);
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  stats = a.eng->wgStats();
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats.count(hexB), 1u);
  EXPECT_EQ(a.ms->peers.size(), 1u);
  EXPECT_EQ(a.run->Lines(), Lines{"route -q -n delete -inet -host 100.64.0.4 -interface utun7"});
}

// Each peer's configuration lines, by its key, allowed addresses sorted:
// the device's state whatever order its peers were made in.
std::map<std::string, std::string> peerBlocks(engine& e) {
  std::map<std::string, std::vector<std::string>> lines;
  std::string key;
  std::string conf = peerConfig(e);
  std::string_view rest = conf;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("public_key=")) key = line;
    else lines[key].push_back(line);
  }
  std::map<std::string, std::string> out;
  for (auto& [k, l] : lines) {
    std::sort(l.begin(), l.end());
    out[k] = fmt::format("{}", fmt::join(l, "\n"));
  }
  return out;
}

// An apply sends WireGuard only what changed; after every map of a
// sequence (a peer more, routes that move between peers, a peer that held
// another's address and goes) the device holds exactly what a fresh engine
// given the same map holds.
TEST_F(EngineTest, SuccessiveMapsLeaveWireGuardAsAFreshEngineWould) {
  a.start(net);
  Node c, d;
  c.meshIP = "100.64.0.3";
  c.underlay = ap("10.0.0.3:41642");
  d.meshIP = "100.64.0.4";
  d.underlay = ap("10.0.0.4:41642");
  auto peers = [&](std::vector<Peer> ps) {
    mapResponse m = mapFor(a, {});
    m.peers = std::move(ps);
    return m;
  };
  std::string keyC = c.keys.publicKey.Base64(), keyD = d.keys.publicKey.Base64();
  Peer dOnC = d.asPeer("d");
  dOnC.ipv4 = c.meshIP;  // a map that gives d c's address
  std::vector<std::pair<const char*, mapResponse>> steps = {
      {"two peers", peers({b.asPeer("b"), c.asPeer("c")})},
      {"one more", peers({b.asPeer("b"), c.asPeer("c"), d.asPeer("d")})},
      {"a service on c", peers({b.asPeer("b"), c.asPeer("c"), d.asPeer("d")})},
      {"the service moves to d", peers({b.asPeer("b"), c.asPeer("c"), d.asPeer("d")})},
      {"d takes c's address", peers({b.asPeer("b"), c.asPeer("c"), dOnC})},
      {"d goes", peers({b.asPeer("b"), c.asPeer("c")})},
      {"the same again", peers({b.asPeer("b"), c.asPeer("c")})},
  };
  steps[2].second.services = {{.name = "web", .vip = "100.100.0.5", .hosts = {keyC}}};
  steps[3].second.services = {{.name = "web", .vip = "100.100.0.5", .hosts = {keyD}}};
  int i = 0;
  for (auto& [name, m] : steps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(a.eng->apply(a.state(), m));
    Node fresh;
    fresh.meshIP = "100.64.0.1";
    fresh.underlay = ap(fmt::format("10.0.1.{}:41642", ++i));
    fresh.start(net);
    mapResponse same = m;
    same.self = fresh.asPeer("self");
    ASSERT_TRUE(fresh.eng->apply(fresh.state(), same));
    EXPECT_EQ(peerBlocks(*a.eng), peerBlocks(*fresh.eng));
    fresh.eng->close(closeMode::Keep);
  }
  // c holds its own address again once d is gone.
  EXPECT_NE(peerBlocks(*a.eng)["public_key=" + c.keys.publicKey.Hex()].find("allowed_ip=100.64.0.3/32"),
            std::string::npos);
  // A key listed twice ends as its last entry says.
  Peer bMoved = b.asPeer("b");
  bMoved.ipv4 = "100.64.0.9";
  ASSERT_TRUE(a.eng->apply(a.state(), peers({b.asPeer("b"), c.asPeer("c"), bMoved})));
  std::string onB = peerBlocks(*a.eng)["public_key=" + b.keys.publicKey.Hex()];
  EXPECT_NE(onB.find("allowed_ip=100.64.0.9/32"), std::string::npos) << onB;
  EXPECT_EQ(onB.find("allowed_ip=100.64.0.2/32"), std::string::npos) << onB;
}

TEST(EngineServiceRoutes, FirstHostThatIsThisNodeOrAPeerDecides) {
  mapResponse m;
  m.self.nodeKey = "SELF";
  m.peers = {{.nodeKey = "P1", .online = true}, {.nodeKey = "P2", .online = false}};
  m.services = {
      {.name = "own-first", .vip = "100.100.0.1", .hosts = {"SELF", "P1"}},
      {.name = "offline-host", .vip = "100.100.0.2", .hosts = {"stranger", "P2", "P1"}},
      {.name = "outside", .vip = "10.0.0.1", .hosts = {"P1"}},
      {.name = "unparsable", .vip = "nope", .hosts = {"P1"}},
      {.name = "nobody", .vip = "100.100.0.3", .hosts = {"stranger"}},
      {.name = "second", .vip = "100.100.0.4", .hosts = {"P1"}},
  };
  auto routes = engine::serviceRoutes(m);
  EXPECT_EQ(routes, (std::map<std::string, std::vector<Prefix>>{
                        {"P1", {*Prefix::Parse("100.100.0.4/32")}},
                        {"P2", {*Prefix::Parse("100.100.0.2/32")}},
                    }));
}

TEST_F(EngineTest, ServiceAddressesAndProxies) {
  a.start(net);
  a.proxies->entries = {{"web", 443, "127.0.0.1:8443"}, {"web", 80, "127.0.0.1:8080"}, {"db", 5432, "127.0.0.1:5432"}};
  mapResponse m = mapFor(a, {});
  m.hosting = {
      {.name = "web", .vip = "100.100.0.9", .ports = {"tcp:443"}, .approved = true},
      {.name = "db", .vip = "100.100.0.8", .ports = {"tcp:5432"}, .approved = false},
  };
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines().back(), "ifconfig utun7 inet 100.100.0.9 100.100.0.9 netmask 255.255.255.255 alias");
  ASSERT_EQ(a.proxies->sets.size(), 1u);
  // Port 80 is not in the map's list; db is not approved.
  EXPECT_EQ(a.proxies->sets[0], (std::vector<proxySpec>{{ap("100.100.0.9:443"), "127.0.0.1:8443"}}));
  // Peers' packets reach the system for the node's own and hosted
  // addresses only (the node offers no routes).
  auto router = currentRouter();
  ASSERT_TRUE(router);
  for (const char* dst : {"100.64.0.1", "100.100.0.9", "100.100.0.8", "10.1.2.3"}) {
    std::vector<std::uint8_t> pkt(16 + 20, 0);
    pkt[16] = 0x45;
    pkt[16 + 3] = 20;
    auto s = Addr::V4(100, 64, 0, 2).As4(), d = Addr::Parse(dst)->As4();
    std::copy(s.begin(), s.end(), pkt.begin() + 16 + 12);
    std::copy(d.begin(), d.end(), pkt.begin() + 16 + 16);
    std::span<std::uint8_t> b(pkt);
    ASSERT_TRUE(router->Write(std::span<const std::span<std::uint8_t>>(&b, 1), 16));
  }
  std::vector<std::string> reached;
  while (auto p = a.tun->Take(std::chrono::milliseconds(0))) {
    reached.push_back(fmt::format("{}.{}.{}.{}", (*p)[16], (*p)[17], (*p)[18], (*p)[19]));
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"100.64.0.1", "100.100.0.9"}));

  a.run->Reset();
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), Lines{});
  EXPECT_EQ(a.proxies->sets.size(), 2u) << "the proxies hear every map";

  // A new own address: the alias is added again.
  m.self.ipv4 = "100.64.0.11";
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "ifconfig utun7 inet 100.64.0.11 100.64.0.11 netmask 255.255.255.255 mtu 1280 up",
                                "ifconfig utun7 inet 100.100.0.9 100.100.0.9 netmask 255.255.255.255 alias",
                            }));
  // The service goes: its alias is removed.
  a.run->Reset();
  m.hosting.clear();
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), Lines{"ifconfig utun7 inet 100.100.0.9 -alias"});
}

// Applications that peer b serves as connector: their public addresses go
// to b in WireGuard and the TUN routes, exact names and wildcard domains to
// the resolver; the relay's own address stays out of the tunnel.
TEST_F(EngineTest, AppRoutesReachWireGuardRoutesAndTheResolver) {
  a.dns = std::make_shared<recordingDNS>();
  a.conn = std::make_shared<recordingConnector>();
  a.start(net);
  mapResponse m = mapFor(a, {&b});
  m.domain = "mesh.example";
  m.relay = relayInfo{"https://203.0.113.99/", "t"};
  m.apps = {{.id = "a1",
             .domains = {"wiki.example", "*.corp.example"},
             .addrs = {{"wiki.example", {"203.0.113.5", "203.0.113.99"}}, {"git.corp.example", {"203.0.113.6"}}},
             .connectors = {b.keys.publicKey.Base64()}}};
  m.connector = {{.id = "c1", .domains = {"mine.example"}}};
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(peerConfig(*a.eng).substr(peerConfig(*a.eng).find("allowed_ip=")),
            "allowed_ip=100.64.0.2/32\nallowed_ip=203.0.113.5/32\nallowed_ip=203.0.113.6/32\n");
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "ifconfig utun7 inet 100.64.0.1 100.64.0.1 netmask 255.255.255.255 mtu 1280 up",
                                "route -q -n add -inet -host 100.64.0.2 -interface utun7",
                                "route -q -n add -inet -host 203.0.113.5 -interface utun7",
                                "route -q -n add -inet -host 203.0.113.6 -interface utun7",
                            }));
  EXPECT_EQ(a.dns->apps, (std::map<std::string, std::vector<Addr>>{{"wiki.example", {ip("203.0.113.5")}}}));
  EXPECT_EQ(a.dns->forwards, (std::map<std::string, Addr>{{"corp.example", ip("100.64.0.2")}}));
  // The map's connector list goes to this machine's connector, whose
  // learning hook the resolver holds.
  EXPECT_EQ(a.conn->apps, m.connector);
  ASSERT_TRUE(a.dns->learn);
  EXPECT_TRUE(a.dns->learn(task::Context(), "mine.example").second);
  EXPECT_FALSE(a.dns->learn(task::Context(), "other.example").second);
}

TEST_F(EngineTest, ExitNodeBypassRoutesAndClose) {
  a.run->On({"netstat", "-rn", "-f", "inet"},
            {.out = "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
                    "default 192.168.1.1 UGScg en0\n"});
  a.start(net);
  Prefs p;
  p.exitNode = "b";
  a.eng->setPrefs(p);
  mapResponse m = mapFor(a, {&b});
  m.peers[0].routes = {"0.0.0.0/0"};
  ASSERT_TRUE(a.eng->apply(a.state(), m));
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "ifconfig utun7 inet 100.64.0.1 100.64.0.1 netmask 255.255.255.255 mtu 1280 up",
                                "netstat -rn -f inet",
                                "route -q -n add -inet -host 10.0.0.2 192.168.1.1",
                                "route -q -n add -inet6 -net ::/1 -interface utun7",
                                "route -q -n add -inet6 -net 8000::/1 -interface utun7",
                                "route -q -n add -inet -net 0.0.0.0/1 -interface utun7",
                                "route -q -n add -inet -host 100.64.0.2 -interface utun7",
                                "route -q -n add -inet -net 128.0.0.0/1 -interface utun7",
                            }));
  EXPECT_EQ(a.ms->ipv6, false);
  EXPECT_NE(peerConfig(*a.eng).find("allowed_ip=0.0.0.0/0\n"), std::string::npos) << peerConfig(*a.eng);
  EXPECT_TRUE(a.log.Contains("routes: sending internet traffic through exit node b"));
  EXPECT_EQ(a.eng->routingProblem(), "");

  // close takes down what lives outside the TUN device, then the rest.
  a.run->Reset();
  a.eng->close(closeMode::Keep);
  EXPECT_EQ(a.run->Lines(), (Lines{
                                "route -q -n delete -inet -host 10.0.0.2",
                                "route -q -n delete -inet6 -net ::/1 -interface utun7",
                                "route -q -n delete -inet6 -net 8000::/1 -interface utun7",
                            }));
  ASSERT_FALSE(a.lan->calls.empty());
  EXPECT_FALSE(a.lan->calls.back().first.IsValid()) << "the LAN forwarder is stopped";
  EXPECT_TRUE(a.proxies->sets.back().empty());
  EXPECT_TRUE(a.ms->closed);
  EXPECT_FALSE(a.tun->Take(std::chrono::milliseconds(0)));
  a.eng->close(closeMode::Final);  // a second close does nothing
  EXPECT_EQ(a.run->Lines().size(), 3u);
}

TEST_F(EngineTest, ServersStayOutsideTheTunnel) {
  // Peer routes that cover the coordination, relay and STUN servers, then
  // strict mode with an unusable exit node: the node keeps reaching every
  // server directly, so that a corrected map can still arrive.
  a.run->On({"netstat", "-rn", "-f", "inet"},
            {.out = "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
                    "default 192.168.1.1 UGScg en0\n"});
  a.names = {{"control.example", {ip("192.0.2.80")}}, {"relay.example", {ip("198.51.100.9")}}};
  a.start(net);
  State st = a.state();
  st.serverUrl = "https://control.example:443/";
  mapResponse m = mapFor(a, {&b});
  m.peers[0].routes = {"192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24"};
  m.relay = relayInfo{"https://relay.example/derp", "ticket"};
  m.stun = {"203.0.113.5:3478", "stun.example:3478"};
  ASSERT_TRUE(a.eng->apply(st, m));
  auto bypass = [&] {
    Lines out;
    for (const std::string& l : a.run->Lines()) {
      if (l.find("-host") != std::string::npos && l.find("192.168.1.1") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  EXPECT_EQ(bypass(), (Lines{
                          "route -q -n add -inet -host 192.0.2.80 192.168.1.1",
                          "route -q -n add -inet -host 198.51.100.9 192.168.1.1",
                          "route -q -n add -inet -host 203.0.113.5 192.168.1.1",
                      }));

  // Strict mode with an exit node that is offline: everything goes into the
  // tunnel, except the servers and the peer's endpoint.
  Node c;
  c.meshIP = "100.64.0.3";
  c.underlay = ap("10.0.0.3:41642");
  m.peers.push_back(c.asPeer("c"));
  m.peers.back().routes = {"0.0.0.0/0"};
  m.peers.back().online = false;
  m.peers[0].routes.clear();
  a.eng->setPrefs({.exitNode = "c", .exitNodeStrict = true});
  a.run->Reset();
  ASSERT_TRUE(a.eng->apply(st, m));
  EXPECT_EQ(bypass(), (Lines{
                          "route -q -n add -inet -host 10.0.0.2 192.168.1.1",
                          "route -q -n add -inet -host 10.0.0.3 192.168.1.1",
                          "route -q -n add -inet -host 192.0.2.80 192.168.1.1",
                          "route -q -n add -inet -host 198.51.100.9 192.168.1.1",
                          "route -q -n add -inet -host 203.0.113.5 192.168.1.1",
                      }));
  EXPECT_TRUE(a.eng->routingProblem().starts_with("exit node c is offline")) << a.eng->routingProblem();
  // Each name was looked up once for both maps; the address literal never.
  EXPECT_EQ(a.lookups, (Lines{"control.example", "relay.example", "stun.example"}));
}

TEST_F(EngineTest, ApplyStopsWhenTheRunEnds) {
  // A map of thousands of peers is worked through between checks of the
  // run's context: a stopping node does not finish it first.
  auto [ctx, cancel] = task::WithCancel(task::Context());
  engineConfig cfg = a.config(net);
  cfg.ctx = ctx;
  auto e = newEngine(a.dir.path(), a.disco, a.log.logf(), a.state(), cfg);
  ASSERT_TRUE(e) << e.error().message();
  mapResponse m = mapFor(a, {});
  for (int i = 0; i < 2048; i++) {
    Peer p = b.asPeer("p" + std::to_string(i));
    p.nodeKey = wgkey::Generate()->publicKey.Base64();
    p.ipv4 = fmt::format("100.65.{}.{}", i / 256, i % 256);
    m.peers.push_back(std::move(p));
  }
  cancel();
  auto r = (*e)->apply(a.state(), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apply: context canceled");
  EXPECT_TRUE((*e)->wgStats().empty());
  EXPECT_TRUE(a.ms->peers.empty());
}

TEST(InfraCache, NamesAreLookedUpOncePerCache) {
  clock::FakeClock clk;
  Lines lookups;
  bool answer = false;
  infraCache cache(&clk, [&](const std::string& host, std::chrono::nanoseconds limit) {
    EXPECT_EQ(limit, std::chrono::seconds(3));
    lookups.push_back(host);
    return answer ? std::vector<Addr>{ip("192.0.2.1")} : std::vector<Addr>{};
  });
  State st;
  st.serverUrl = "https://user@control.example:8443/path";
  mapResponse m;
  m.stun = {"198.51.100.3:3478", "[2001:db8::3]:3478", "no-port"};
  m.relay = relayInfo{"https://[2001:db8::9]:443/", ""};
  m.peers = {{.endpoints = {"[::ffff:203.0.113.4]:41641", "bad"}}};
  infraSet want = {ip("198.51.100.3"), ip("203.0.113.4"), ip("2001:db8::3"), ip("2001:db8::9")};
  EXPECT_EQ(cache.set(st, m), want);
  // A failed lookup is not tried again until the cache is renewed.
  answer = true;
  clk.Advance(std::chrono::minutes(5));
  EXPECT_EQ(cache.set(st, m), want);
  EXPECT_EQ(lookups, Lines{"control.example"});
  clk.Advance(std::chrono::seconds(1));
  want.insert(ip("192.0.2.1"));
  EXPECT_EQ(cache.set(st, m), want);
  EXPECT_EQ(lookups, (Lines{"control.example", "control.example"}));
}

TEST(InfraCache, URLHosts) {
  EXPECT_EQ(urlHost("https://control.example"), "control.example");
  EXPECT_EQ(urlHost("http://u:p@10.0.0.1:80/x?y#z"), "10.0.0.1");
  EXPECT_EQ(urlHost("https://[fd7a::1]:443/"), "fd7a::1");
  EXPECT_EQ(urlHost("control.example"), "");
  EXPECT_EQ(urlHost("https://[broken"), "");
}

TEST_F(EngineTest, Construction) {
  // The device reports no name: the state's interface name stands.
  {
    engineConfig cfg = a.config(net, "");
    auto e = newEngine(a.dir.path(), a.disco, a.log.logf(), a.state(), std::move(cfg));
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ((*e)->iface(), "quillmere0");
    EXPECT_EQ((*e)->describe("quillmere0"), "userspace WireGuard on quillmere0");
  }
  // No private key fails with "bad key" and closes what was opened.
  {
    State st = a.state();
    st.privateKey = wgkey::PrivateKey();
    auto e = newEngine(a.dir.path(), a.disco, a.log.logf(), st, a.config(net));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "bad key");
    EXPECT_TRUE(*a.msClosed);
    EXPECT_FALSE(a.tun->Write(std::vector<std::span<std::uint8_t>>{}, 0)) << "the TUN device is closed";
  }
  // The transport does not open: its error unchanged, the device closed.
  {
    engineConfig cfg = a.config(net);
    cfg.newTransport = [](magicsock::Options o) -> errors::Expected<std::unique_ptr<transport>> {
      EXPECT_TRUE(o.NodeKey.IsZero()) << "no public key gives the zero node key";
      return errors::Fail("listen udp: address in use");
    };
    State st = a.state();
    st.publicKey = wgkey::NodeKey();
    auto e = newEngine(a.dir.path(), a.disco, a.log.logf(), st, std::move(cfg));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "listen udp: address in use");
    EXPECT_FALSE(a.tun->Write(std::vector<std::span<std::uint8_t>>{}, 0));
  }
  // No TUN device at all.
  {
    engineConfig cfg = a.config(net);
    cfg.createTUN = [](const std::string&, int) -> errors::Expected<std::shared_ptr<tun::Device>> {
      return errors::Fail("operation not permitted");
    };
    auto e = newEngine(a.dir.path(), a.disco, a.log.logf(), a.state(), std::move(cfg));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "create TUN quillmere0: operation not permitted");
  }
}

TEST_F(EngineTest, StatusTexts) {
  a.start(net);
  ASSERT_TRUE(a.eng->apply(a.state(), mapFor(a, {&b})));

  // Connections: a peer without a direct endpoint or latency, and one that
  // WireGuard does not know; sorted by node key.
  magicsock::Key bk = b.keys.publicKey, zk;
  zk.bytes.fill(0xff);
  a.ms->status = {{zk, magicsock::PathKind::relay, {}, std::chrono::nanoseconds(0), {}}, {bk, magicsock::PathKind::none, {}, std::chrono::nanoseconds(0), {}}};
  auto conns = a.eng->conns();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_LT(conns[0].nodeKey, conns[1].nodeKey);
  for (const PeerConn& c : conns) {
    EXPECT_EQ(c.endpoint, "");
    EXPECT_EQ(c.latencyMs, 0);
  }
  const PeerConn& z = conns[0].nodeKey == b.keys.publicKey.Base64() ? conns[1] : conns[0];
  EXPECT_EQ(z.path, "relay");
  EXPECT_TRUE(z.lastHandshake.IsZero());
  EXPECT_EQ(z.rxBytes, 0);

  const struct {
    lanForwarder::status st;
    std::string want;
  } lanCases[] = {
      {{"", 0, 0}, ""},
      {{"", 3, 17}, "this machine's broadcasts go to 3 machines (17 so far)"},
      {{"no permission for /dev/bpf", 3, 17}, "not working: no permission for /dev/bpf"},
  };
  for (const auto& c : lanCases) {
    a.lan->st = c.st;
    EXPECT_EQ(a.eng->lanGames(), c.want);
  }

  EXPECT_EQ(a.eng->portMapping(), "");
  a.ms->mapping = {"PCP", ap("203.0.113.1:41642")};
  EXPECT_EQ(a.eng->portMapping(), "PCP, 203.0.113.1:41642");

  EXPECT_FALSE(a.eng->relayStatus());
  a.ms->relayState = {"https://relay.example/", false, "dial failed"};
  EXPECT_EQ(a.eng->relayStatus(), (RelayStatus{"https://relay.example/", false, "dial failed", false}));
  a.ms->relayState = {"https://relay.example/", true, ""};
  EXPECT_EQ(a.eng->relayStatus(), (RelayStatus{"https://relay.example/", true, "", true}));

  EXPECT_FALSE(a.eng->endpoints(a.state())) << "no candidates: none rather than an empty list";
  a.ms->endpoints = {ap("192.168.1.20:41642"), ap("203.0.113.1:41642")};
  EXPECT_EQ(a.eng->endpoints(a.state()), (std::vector<std::string>{"192.168.1.20:41642", "203.0.113.1:41642"}));

  // Listening ports: at most one scan a minute, an empty list when nothing
  // listens.
  a.run->On({"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"}, {.out = ""});
  EXPECT_EQ(a.eng->listening(), std::vector<Listening>{});
  a.clk.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(a.eng->listening());
  a.clk.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(a.eng->listening());

  // Two endpoint changes before the loop looks make one signal.
  a.ms->changed.Notify();
  a.ms->changed.Notify();
  auto sig = a.eng->changed();
  EXPECT_EQ(sig->Wait(task::Context(), std::chrono::seconds(5)), task::Wake::Signaled);
  a.ms->changed.Notify();
  EXPECT_EQ(sig->Wait(task::Context(), std::chrono::seconds(5)), task::Wake::Signaled);
  EXPECT_FALSE(sig->TryReceive());
}

TEST_F(EngineTest, WaitRoutesReturnsOnceTheRoutesAreIn) {
  a.start(net);
  ASSERT_TRUE(a.eng->apply(a.state(), mapFor(a, {})));
  std::atomic<pid_t> waiterID = 0;
  std::atomic<bool> returned = false;
  auto wait = [&](const char* addr) {
    waiterID = 0;
    returned = false;
    return std::thread([&, addr] {
      waiterID = testwait::ThreadID();
      a.eng->waitRoutes({ip(addr)});
      returned = true;
    });
  };
  // The waiter waits on the clock (its deadline is set) and sleeps there.
  auto waiting = [&](std::size_t others) {
    return testwait::Eventually([&] { return waiterID != 0; }) && a.clk.WaitForWaiters(others + 1) &&
           testwait::Blocked(waiterID);
  };

  // The clock stands still: the wait can only end because the route came.
  std::size_t others = a.clk.Waiters();
  std::thread waiter = wait("100.64.0.2");
  EXPECT_TRUE(waiting(others));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(a.eng->apply(a.state(), mapFor(a, {&b})));
  waiter.join();  // woke when the route came, not at the limit
  EXPECT_EQ(a.run->Lines().back(), "route -q -n add -inet -host 100.64.0.2 -interface utun7");

  // A route that does not come: the wait gives up after 2 s, not before.
  others = a.clk.Waiters();
  waiter = wait("100.64.0.9");
  EXPECT_TRUE(waiting(others));
  a.clk.Advance(std::chrono::seconds(2) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(returned);
  a.clk.Advance(std::chrono::nanoseconds(1));
  waiter.join();
}

TEST(EngineTunnels, BuildTunnelPicksTheSystemTunnel) {
  files::TempDir dir;
  Options opts;
  opts.StateDir = dir.path();
  opts.ConfigOnly = true;
  State st;
  st.interface = "wg3";
  auto t = buildTunnel(task::Context(), opts, st, *disco::GenerateKey(), tunnelKind::System);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->describe("wg3"), "config only: writing " + (dir / "wg3.conf") + " (tunnel not touched)");
  opts.ConfigOnly = false;
  t = buildTunnel(task::Context(), opts, st, *disco::GenerateKey(), tunnelKind::System);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->describe("wg3"), "unsupported on darwin");
}

}  // namespace
}  // namespace qm::client
