#include "internal/client/dns/dazizode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using netaddr::Addr;
using netaddr::AddrPort;
using Addrs = std::vector<Addr>;

Addr ip(std::string_view s) { return *Addr::Parse(s); }

Peer machine(std::string name, std::string ipv4) { return Peer{.name = std::move(name), .ipv4 = std::move(ipv4)}; }

// A resolver for the network mesh.test with the alias corp.example.
struct fixture {
  logger::Recorder rec;
  dazizODE r{rec.logf()};
  fixture() {
    r.setRecords("Mesh.Test", machine("self", "100.64.0.1"),
                 {machine("web", "100.64.0.2"), machine("", "100.64.0.3"), machine("outside", "10.0.0.4"),
                  machine("db", "100.64.0.5"), machine("api", "100.64.0.6")},
                 {ServiceInfo{.name = "api", .vip = "100.100.0.9"}});
    r.setForwarding(DNSInfo{.aliases = {"Corp.Example"}}, {}, ip("100.64.0.1"));
    r.setApps({{"wiki.apps.example", {ip("10.9.0.1"), ip("10.9.0.2")}}});
  }
};

TEST(DazizODE, Lookups) {
  fixture f;
  const struct {
    std::string_view name;
    std::optional<Addrs> want;
  } cases[] = {
      {"web.mesh.test", Addrs{ip("100.64.0.2")}},
      {"WEB.Mesh.Test.", Addrs{ip("100.64.0.2")}},
      {"web", Addrs{ip("100.64.0.2")}},
      {"web.corp.example", Addrs{ip("100.64.0.2")}},
      {"self.mesh.test", Addrs{ip("100.64.0.1")}},
      // A service shadows the machine of the same name.
      {"api.mesh.test", Addrs{ip("100.100.0.9")}},
      {"wiki.apps.example", Addrs{ip("10.9.0.1"), ip("10.9.0.2")}},
      {"outside.mesh.test", std::nullopt},
      {".mesh.test", std::nullopt},
      {"nobody", std::nullopt},
      {"web.elsewhere", std::nullopt},
      {"web.mesh.test.corp.example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(f.r.lookup(c.name), c.want) << c.name;

  const struct {
    std::string_view name;
    bool want;
  } inside[] = {{"mesh.test", true},       {"x.mesh.test", true},   {"corp.example", true},
                {"a.b.corp.example", true}, {"nobody", true},        {"example.com", false},
                {"notmesh.test", false},    {"1.0.64.100.in-addr.arpa", false}};
  for (const auto& c : inside) EXPECT_EQ(f.r.inDomain(c.name), c.want) << c.name;

  dazizODE empty{logger::Logf()};
  EXPECT_FALSE(empty.inDomain("nobody")) << "no domain yet";
}

dnsQuery parsed(const errors::Expected<Bytes>& reply) {
  EXPECT_TRUE(reply) << reply.error().message();
  auto q = parseQuery(*reply);
  EXPECT_TRUE(q);
  return *q;
}

TEST(DazizODE, AnswersAndResponseCodes) {
  fixture f;
  task::Context ctx;
  const struct {
    std::string_view name;
    std::uint16_t type;
    std::uint8_t rcode;
    Addrs answers;
  } cases[] = {
      {"web.mesh.test", kTypeA, kRcodeOK, {ip("100.64.0.2")}},
      {"Web", kTypeANY, kRcodeOK, {ip("100.64.0.2")}},
      {"web.mesh.test", kTypeAAAA, kRcodeOK, {}},
      {"web.mesh.test", 15, kRcodeOK, {}},
      {"nobody", kTypeA, kRcodeNXDomain, {}},
      {"gone.corp.example", kTypeA, kRcodeNXDomain, {}},
      // Nothing to forward to.
      {"example.com", kTypeA, kRcodeRefused, {}},
      // Reverse names of machines are not the network's own: with nowhere
      // to forward them they are refused like any outside name.
      {"2.0.64.100.in-addr.arpa", kTypePTR, kRcodeRefused, {}},
  };
  for (const auto& c : cases) {
    Bytes reply = *f.r.respond(ctx, buildQuery(42, c.name, c.type));
    dnsQuery q = parsed(reply);
    EXPECT_EQ(q.header.id, 42) << c.name;
    EXPECT_TRUE(q.header.qr && q.header.aa && q.header.rd && !q.header.ra && !q.header.tc) << c.name;
    EXPECT_EQ(q.header.rcode, c.rcode) << c.name;
    EXPECT_EQ(answerA(reply), c.answers) << c.name;
    // The question comes back with its letters as sent.
    EXPECT_EQ(q.question.name, fmt::format("{}.", c.name)) << c.name;
  }

  EXPECT_FALSE(f.r.respond(ctx, Bytes{1, 2, 3})) << "no reply to what is not a query";
  // A response is never answered: two servers would otherwise answer each
  // other's answers for ever.
  Bytes response = buildQuery(6, "web.mesh.test", kTypeA);
  response[2] |= 0x80;
  EXPECT_FALSE(f.r.respond(ctx, response));
  EXPECT_EQ(f.r.classify(response).how, dazizODE::route::kind::none);
  EXPECT_EQ(f.r.classify(Bytes{1, 2, 3}).how, dazizODE::route::kind::none);
}

// Which queries wait for the connector, which go upstream, and which the
// network's own data answers at once.
TEST(DazizODE, ClassifyAnswersOwnNamesWhateverTheHooks) {
  fixture f;
  f.r.setForwarding(DNSInfo{.nameservers = {"192.0.2.53"}, .aliases = {"Corp.Example"}}, {}, ip("100.64.0.1"));
  f.r.setForwards({{"conn.example", ip("100.64.0.7")}});
  auto learn = [](const task::Context&, const std::string&) { return std::pair<Addrs, bool>{{}, true}; };
  f.r.setHooks(learn, nullptr, [](const std::string& n) { return n == "x.apps.example" || n == "web.mesh.test"; });
  using K = dazizODE::route::kind;
  const struct {
    std::string_view name;
    std::uint16_t type;
    K want;
  } cases[] = {
      {"db.mesh.test", kTypeA, K::reply},
      {"db", kTypeA, K::reply},
      {"nobody", kTypeA, K::reply},
      {"wiki.apps.example", kTypeA, K::reply},
      {"db.corp.example", kTypeAAAA, K::reply},
      // The connector comes first, own names included.
      {"web.mesh.test", kTypeA, K::passOn},
      {"x.apps.example", kTypeA, K::passOn},
      {"a.conn.example", kTypeA, K::passOn},
      {"example.com", kTypeA, K::forward},
      // Reverse names of machines go where outside names go.
      {"2.0.64.100.in-addr.arpa", kTypePTR, K::forward},
  };
  for (const auto& c : cases) {
    auto r = f.r.classify(buildQuery(9, c.name, c.type));
    EXPECT_EQ(r.how, c.want) << c.name;
    if (r.how == K::reply) EXPECT_EQ(parsed(r.reply).header.id, 9) << c.name;
    if (r.how == K::forward) EXPECT_EQ(r.upstreams, std::vector<std::string>{"192.0.2.53:53"}) << c.name;
  }
  // A learning hook that cannot say which names it takes may take any.
  f.r.setHooks(learn, nullptr);
  EXPECT_EQ(f.r.classify(buildQuery(9, "db.mesh.test", kTypeA)).how, K::passOn);
}

TEST(DazizODE, UpstreamChoice) {
  fixture f;
  forwarding fw;
  fw.routes = {{"corp.example.", {"10.0.0.1:53"}}, {"eng.corp.example.", {"10.0.0.2:53"}}};
  fw.global = {"9.9.9.9:53"};
  fw.fallback = {"192.0.2.53:53"};
  using L = std::vector<std::string>;
  EXPECT_EQ(fw.upstreams("a.eng.corp.example"), L{"10.0.0.2:53"});
  EXPECT_EQ(fw.upstreams("ENG.corp.example."), L{"10.0.0.2:53"});
  EXPECT_EQ(fw.upstreams("x.corp.example"), L{"10.0.0.1:53"});
  EXPECT_EQ(fw.upstreams("xcorp.example"), L{"9.9.9.9:53"});
  fw.global.clear();
  EXPECT_EQ(fw.upstreams("example.com"), L{"192.0.2.53:53"});

  const struct {
    std::string_view text;
    std::optional<std::string> want;
  } servers[] = {
      {"10.0.0.1", "10.0.0.1:53"},
      {"10.0.0.1:5353", "10.0.0.1:5353"},
      {"[2001:db8::1]", "[2001:db8::1]:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"[2001:db8::1]:5300", "[2001:db8::1]:5300"},
      {"::ffff:10.1.2.3", "10.1.2.3:53"},
      // A link-local nameserver keeps the interface it is reached through.
      {"fe80::1%eth0", "[fe80::1%eth0]:53"},
      {"[fe80::1%eth0]", "[fe80::1%eth0]:53"},
      {"[fe80::1%eth0]:5353", "[fe80::1%eth0]:5353"},
      {"fe80::1%", std::nullopt},
      {"dns.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : servers) {
    auto got = serverAddr(c.text);
    EXPECT_EQ(got ? std::optional(got->String()) : std::nullopt, c.want) << c.text;
  }
}

TEST(DazizODE, ForwardingPlanDropsOwnAddress) {
  logger::Recorder rec;
  dazizODE r{rec.logf()};
  r.setRecords("mesh.test", machine("self", "100.64.0.1"), {}, {});
  // The only server of corp.example is this node itself (another port):
  // the route goes and its names fall to the global nameservers.
  DNSInfo dns{.nameservers = {"100.64.0.1", "127.0.0.1:1"},
              .routes = {{"corp.example", {"100.64.0.1:5353"}}, {"lab.example", {"bogus", "127.0.0.1:2"}}}};
  r.setForwarding(dns, {"127.0.0.1:3"}, ip("100.64.0.1"));
  task::Context ctx;
  // Each upstream refuses at once (nothing listens on those ports): the
  // client gets SERVFAIL with RA set, and one log line naming the name.
  auto reply = parsed(r.respond(ctx, buildQuery(1, "www.corp.example", kTypeA)));
  EXPECT_EQ(reply.header.rcode, kRcodeServFail);
  EXPECT_TRUE(reply.header.ra);
  EXPECT_FALSE(reply.header.aa);
  ASSERT_EQ(rec.Lines().size(), 1u);
  EXPECT_TRUE(rec.Lines()[0].starts_with("DNS: forward www.corp.example: ")) << rec.Lines()[0];

  // Without a DNS member only the system's servers remain, and no alias.
  r.setForwarding(std::nullopt, {}, ip("100.64.0.1"));
  EXPECT_EQ(parsed(r.respond(ctx, buildQuery(1, "www.corp.example", kTypeA))).header.rcode, kRcodeRefused);
}

// A UDP socket on loopback that reads queries and never answers.
struct blackHole {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  AddrPort addr;
  blackHole() {
    sockaddr_in sa{.sin_family = AF_INET};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = AddrPort(ip("127.0.0.1"), ntohs(sa.sin_port));
  }
  ~blackHole() { ::close(fd); }
  int pending(int waitMs = 0) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs);
  }
};

TEST(DazizODE, ForwardAttemptsShareFourSeconds) {
  clock::FakeClock clk;
  task::Context ctx = task::WithClock(task::Context(), clk);
  logger::Recorder rec;
  dazizODE r{rec.logf()};
  r.setRecords("mesh.test", machine("self", "100.64.0.1"), {}, {});
  blackHole first, second;
  r.setForwarding(DNSInfo{.nameservers = {first.addr.String(), second.addr.String()}}, {}, ip("100.64.0.1"));

  errors::Expected<Bytes> reply = errors::Fail("not yet");
  std::thread t([&] { reply = r.respond(ctx, buildQuery(3, "example.com", kTypeA)); });
  ASSERT_TRUE(clk.WaitForTimers(1));
  ASSERT_EQ(first.pending(10'000), 1) << "the first server is asked";
  clk.Advance(std::chrono::seconds(4) - std::chrono::nanoseconds(1));
  EXPECT_EQ(second.pending(), 0) << "the second server waits for the first";
  clk.Advance(std::chrono::nanoseconds(1));
  t.join();
  EXPECT_EQ(parsed(reply).header.rcode, kRcodeServFail);
  EXPECT_EQ(second.pending(), 0) << "no time was left for the second server";
}

// Serves a resolver on a free loopback port until destroyed.
struct server {
  dazizODE& r;
  Addr addr;
  std::uint16_t port = 0;
  task::CancelFunc stop;
  std::thread t;
  server(dazizODE& res, Addr a, const task::Context& parent = {}) : r(res), addr(a) {
    // A free port for both protocols: the kernel's choice for TCP.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = AddrPort(a, 0).ToSockaddr(ss);
    ::bind(probe, reinterpret_cast<sockaddr*>(&ss), len);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&ss), &len);
    port = AddrPort::FromSockaddr(ss).port();
    ::close(probe);
    auto [ctx, cancel] = task::WithCancel(parent);
    stop = cancel;
    t = std::thread([this, ctx = ctx] { EXPECT_TRUE(r.serve(ctx, addr, port)); });
    // Ready once a UDP query is answered (no TCP connection, no timer).
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage at{};
    socklen_t alen = AddrPort(a, port).ToSockaddr(at);
    ::connect(fd, reinterpret_cast<sockaddr*>(&at), alen);
    timeval tv{.tv_sec = 0, .tv_usec = 10'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes q = buildQuery(0, "ready", kTypeA), buf(512);
    EXPECT_TRUE(testwait::Eventually([&] {
      ::send(fd, q.data(), q.size(), 0);
      return ::recv(fd, buf.data(), buf.size(), 0) > 0;
    }));
    ::close(fd);
  }
  ~server() {
    stop();
    t.join();
  }
  AddrPort at() const { return AddrPort(addr, port); }
};

Bytes udpAsk(AddrPort to, const Bytes& q) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  timeval tv{.tv_sec = 0, .tv_usec = 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes buf(65535);
  ssize_t n = -1;
  for (int i = 0; i < 5 && n < 0; ++i) {
    ::send(fd, q.data(), q.size(), 0);
    n = ::recv(fd, buf.data(), buf.size(), 0);
  }
  ::close(fd);
  buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return buf;
}

int tcpConnect(AddrPort to) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = to.ToSockaddr(ss);
  EXPECT_TRUE(testwait::Eventually([&] {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return true;
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    return false;
  }));
  return fd;
}

// Sends q on the connection fd, reads until the server closes it and closes
// fd: the reply without its length, or nothing.
Bytes tcpExchange(int fd, const Bytes& q) {
  Bytes out = {static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
  out.insert(out.end(), q.begin(), q.end());
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  Bytes buf;
  std::uint8_t chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) buf.insert(buf.end(), chunk, chunk + n);
  ::close(fd);
  if (buf.size() < 2) return {};
  return Bytes(buf.begin() + 2, buf.end());
}

Bytes tcpAsk(AddrPort to, const Bytes& q) { return tcpExchange(tcpConnect(to), q); }

Addrs many(int n) {
  Addrs out;
  for (int i = 0; i < n; ++i) out.push_back(Addr::V4(10, 7, 0, static_cast<std::uint8_t>(i)));
  return out;
}

TEST(DazizODE, ServesUDPAndTCPAndTruncatesWhatDoesNotFit) {
  fixture f;
  f.r.setApps({{"big.apps.example", many(40)}});
  server s(f.r, ip("127.0.0.1"));

  EXPECT_EQ(answerA(udpAsk(s.at(), buildQuery(1, "web.mesh.test", kTypeA))), Addrs{ip("100.64.0.2")});
  EXPECT_TRUE(udpAsk(s.at(), Bytes{0, 1, 2}).empty()) << "garbage gets no reply";
  EXPECT_EQ(answerA(tcpAsk(s.at(), buildQuery(2, "web.mesh.test", kTypeA))), Addrs{ip("100.64.0.2")});

  // 40 addresses need 12 + 21 + 40 * 16 = 673 bytes: more than a client
  // without EDNS takes over UDP, so it gets TC and asks again over TCP.
  Bytes cut = udpAsk(s.at(), buildQuery(3, "big.apps.example", kTypeA));
  auto h = parseQuery(cut);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->header.tc);
  EXPECT_EQ(h->header.ancount, 0);
  EXPECT_EQ(answerA(udpAsk(s.at(), buildQuery(4, "big.apps.example", kTypeA, 1232))).size(), 40u);
  EXPECT_EQ(answerA(tcpAsk(s.at(), buildQuery(5, "big.apps.example", kTypeA))).size(), 40u);
}

TEST(DazizODE, ForwardsAndFollowsTruncationOverTCP) {
  // The upstream is a second resolver whose big answer only fits over TCP.
  fixture up;
  up.r.setApps({{"big.apps.example", many(40)}, {"one.example", {ip("10.8.0.1")}}});
  server upstream(up.r, ip("127.0.0.2"));
  ASSERT_FALSE(udpAsk(upstream.at(), buildQuery(1, "one.example", kTypeA)).empty());

  logger::Recorder rec;
  dazizODE r{rec.logf()};
  r.setRecords("other.test", machine("self", "100.64.0.9"), {}, {});
  r.setForwarding(std::nullopt, {upstream.at().String()}, ip("100.64.0.9"));
  task::Context ctx;
  auto small = r.respond(ctx, buildQuery(6, "one.example", kTypeA));
  EXPECT_EQ(answerA(*small), Addrs{ip("10.8.0.1")});
  EXPECT_TRUE(parsed(small).header.aa) << "the upstream's reply as it came";
  EXPECT_EQ(answerA(*r.respond(ctx, buildQuery(7, "big.apps.example", kTypeA))).size(), 40u);
}

// The connector's own lookups go to the nameservers DazizODE forwards to,
// never through its own hooks (which would ask the connector again).
TEST(DazizODE, LookupUpstreamAsksTheForwardedNameservers) {
  fixture up;
  up.r.setApps({{"one.example", {ip("203.0.113.1"), ip("203.0.113.2")}}});
  server upstream(up.r, ip("127.0.0.2"));
  ASSERT_FALSE(udpAsk(upstream.at(), buildQuery(1, "one.example", kTypeA)).empty());

  dazizODE r{logger::Logf()};
  r.setRecords("other.test", machine("self", "100.64.0.9"), {}, {});
  int hooked = 0;
  r.setHooks(
      [&](const task::Context&, const std::string&) {
        hooked++;
        return std::pair<Addrs, bool>{{ip("198.51.100.1")}, true};
      },
      nullptr);
  EXPECT_FALSE(r.lookupUpstream(task::Context(), "one.example")) << "no upstream yet";
  r.setForwarding(std::nullopt, {upstream.at().String()}, ip("100.64.0.9"));
  auto got = r.lookupUpstream(task::Context(), "one.example");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Addrs{ip("203.0.113.1"), ip("203.0.113.2")}));
  EXPECT_FALSE(r.lookupUpstream(task::Context(), "elsewhere.example"));
  EXPECT_EQ(hooked, 0);
}

// A socket on a loopback address of its own: one client as DazizODE counts
// them (by source address).
struct client {
  int fd;
  explicit client(std::string_view from, int type = SOCK_DGRAM) : fd(::socket(AF_INET, type, 0)) {
    sockaddr_storage ss{};
    socklen_t len = AddrPort(ip(from), 0).ToSockaddr(ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }
  ~client() { ::close(fd); }
  void send(AddrPort to, const Bytes& q) {
    sockaddr_storage ss{};
    socklen_t len = to.ToSockaddr(ss);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }
  // The next datagram within waitMs; empty when none came.
  Bytes recv(int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return {};
    Bytes buf(4096);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  // Asks until the reply with the query's ID comes (a datagram lost in a
  // full socket buffer is asked again), for up to 30 s.
  Bytes ask(AddrPort to, const Bytes& q) {
    for (int i = 0; i < 15; ++i) {
      send(to, q);
      for (Bytes r; !(r = recv(2000)).empty();) {
        if (r.size() >= 2 && r[0] == q[0] && r[1] == q[1]) return r;
      }
    }
    return {};
  }
};

std::uint16_t idOf(const Bytes& m) { return m.size() < 2 ? 0 : static_cast<std::uint16_t>(m[0] << 8 | m[1]); }

// The next query that reaches the black hole, within 30 s.
Bytes nextQuery(blackHole& h) {
  if (h.pending(30'000) != 1) return {};
  Bytes buf(4096);
  ssize_t n = ::recv(h.fd, buf.data(), buf.size(), 0);
  buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return buf;
}

// An upstream that never answers, flooded with outside names by one client
// with the engine's hooks installed: the network's own names are answered
// all the while, and another client's outside name still goes upstream.
// A nameserver on a UDP socket of its own that answers each query with the
// datagrams that reply gives for it, and notes where queries came from.
struct fakeUpstream {
  int fd;
  AddrPort addr;
  std::function<std::vector<Bytes>(const dnsQuery&)> reply;
  std::mutex mu;
  std::vector<AddrPort> from;
  std::thread t;
  fakeUpstream(Addr a, std::function<std::vector<Bytes>(const dnsQuery&)> fn)
      : fd(::socket(a.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM, 0)), reply(std::move(fn)) {
    sockaddr_storage ss{};
    socklen_t len = AddrPort(a, 0).ToSockaddr(ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    addr = AddrPort::FromSockaddr(ss);
    t = std::thread([this] {
      for (;;) {
        Bytes buf(4096);
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
        if (n <= 0) return;  // shut down
        buf.resize(static_cast<std::size_t>(n));
        {
          std::lock_guard<std::mutex> lock(mu);
          from.push_back(AddrPort::FromSockaddr(peer));
        }
        auto q = parseQuery(buf);
        if (!q) continue;
        for (const Bytes& b : reply(*q)) ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
      }
    });
  }
  ~fakeUpstream() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

Bytes replyTo(std::uint16_t id, const dnsQuestion& question, const Addrs& addrs) {
  dnsHeader h{.id = id, .qr = true, .rd = true, .ra = true};
  return buildReply(h, question, addrs, 60);
}

// The node's own lookups feed the connector's allowed addresses: only the
// reply to the query counts, whatever arrives before it.
TEST(DazizODE, LookupUpstreamTakesOnlyTheReplyToItsQuery) {
  fakeUpstream up(ip("127.0.0.2"), [](const dnsQuery& q) {
    dnsQuestion other = parseQuery(buildQuery(0, "evil.example", kTypeA))->question;
    dnsQuestion aaaa = q.question;
    aaaa.type = kTypeAAAA;
    return std::vector<Bytes>{
        replyTo(static_cast<std::uint16_t>(q.header.id ^ 1), q.question, {ip("198.51.100.66")}),
        replyTo(q.header.id, other, {ip("198.51.100.67")}),
        replyTo(q.header.id, aaaa, {ip("198.51.100.68")}),
        replyTo(q.header.id, q.question, {ip("203.0.113.1")}),
    };
  });
  dazizODE r{logger::Logf()};
  r.setRecords("other.test", machine("self", "100.64.0.9"), {}, {});
  r.setForwarding(std::nullopt, {up.addr.String()}, ip("100.64.0.9"));
  for (int i = 0; i < 2; ++i) {
    auto got = r.lookupUpstream(task::Context(), "One.Example");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Addrs{ip("203.0.113.1")});
  }
  std::lock_guard<std::mutex> lock(up.mu);
  ASSERT_EQ(up.from.size(), 2u);
  EXPECT_NE(up.from[0].port(), up.from[1].port()) << "each lookup leaves from a port of its own";
}

// A nameserver that needs its interface named keeps it from the system's
// list to the socket.
TEST(DazizODE, ZonedNameserverIsAskedThroughItsInterface) {
  fakeUpstream up(Addr::IPv6Loopback(),
                  [](const dnsQuery& q) { return std::vector<Bytes>{replyTo(q.header.id, q.question, {ip("10.8.0.3")})}; });
  logger::Recorder rec;
  dazizODE r{rec.logf()};
  r.setRecords("mesh.test", machine("self", "100.64.0.1"), {}, {});
  r.setForwarding(std::nullopt, {fmt::format("[::1%lo]:{}", up.addr.port())}, ip("100.64.0.1"));
  auto route = r.classify(buildQuery(4, "www.example.com", kTypeA));
  EXPECT_EQ(route.upstreams, std::vector<std::string>{fmt::format("[::1%lo]:{}", up.addr.port())});
  auto reply = r.respond(task::Context(), buildQuery(4, "www.example.com", kTypeA));
  EXPECT_EQ(answerA(*reply), Addrs{ip("10.8.0.3")}) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
  fixture f;
  f.r.setForwarding(std::nullopt, {fmt::format("[::1%lo]:{}", up.addr.port())}, ip("100.64.0.1"));
  server s(f.r, ip("127.0.0.1"));
  EXPECT_EQ(answerA(client("127.0.0.6").ask(s.at(), buildQuery(5, "www.example.com", kTypeA))), Addrs{ip("10.8.0.3")});
}

TEST(DazizODE, DeadUpstreamFloodDelaysNoOwnNameAndStarvesNoOtherClient) {
  clock::FakeClock clk;
  fixture f;
  blackHole dead;
  f.r.setForwarding(DNSInfo{.nameservers = {dead.addr.String()}, .aliases = {"Corp.Example"}}, {}, ip("100.64.0.1"));
  f.r.setHooks([](const task::Context&, const std::string&) { return std::pair<Addrs, bool>{{ip("203.0.113.5")}, true}; },
               [](const Addrs&) {}, [](const std::string& n) { return n.ends_with(".conn.example"); });
  server s(f.r, ip("127.0.0.1"), task::WithClock(task::Context(), clk));

  client attacker("127.0.0.3");
  for (int i = 0; i < 520; ++i) attacker.send(s.at(), buildQuery(static_cast<std::uint16_t>(i), fmt::format("q{}.example.com", i), kTypeA));
  // The attacker's share of forwards is outstanding: 64 queries wait at the
  // dead upstream, and the clock stands still, so none of them ends.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(nextQuery(dead).empty()) << i;

  client other("127.0.0.4");
  for (client* c : {&attacker, &other}) {
    EXPECT_EQ(answerA(c->ask(s.at(), buildQuery(60001, "web.mesh.test", kTypeA))), Addrs{ip("100.64.0.2")});
    EXPECT_EQ(answerA(c->ask(s.at(), buildQuery(60002, "db", kTypeA))), Addrs{ip("100.64.0.5")});
  }
  EXPECT_EQ(answerA(other.ask(s.at(), buildQuery(60003, "x.conn.example", kTypeA))), Addrs{ip("203.0.113.5")})
      << "the connector's names are answered too";

  other.send(s.at(), buildQuery(60004, "www.example.org", kTypeA));
  Bytes q;
  for (int i = 0; i < 8 && idOf(q) != 60004; ++i) q = nextQuery(dead);
  EXPECT_EQ(idOf(q), 60004) << "another client's name goes upstream past the attacker's";

  // At the deadline every outstanding forward fails: SERVFAIL.
  clk.Advance(std::chrono::seconds(4));
  Bytes fail;
  for (int i = 0; i < 8 && idOf(fail) != 60004; ++i) fail = other.recv(30'000);
  ASSERT_EQ(idOf(fail), 60004);
  EXPECT_EQ(parsed(fail).header.rcode, kRcodeServFail);
  EXPECT_TRUE(parsed(fail).header.ra);
}

TEST(DazizODE, ServerForwardsToTheNextUpstreamWhenOneRefuses) {
  fixture up;
  up.r.setApps({{"one.example", {ip("10.8.0.1")}}});
  server upstream(up.r, ip("127.0.0.2"));
  fixture f;
  // Nothing listens on port 1: that upstream refuses at once.
  f.r.setForwarding(DNSInfo{.nameservers = {"127.0.0.1:1", upstream.at().String()}}, {}, ip("100.64.0.1"));
  server s(f.r, ip("127.0.0.1"));
  client c("127.0.0.5");
  Bytes reply = c.ask(s.at(), buildQuery(77, "one.example", kTypeA));
  EXPECT_EQ(answerA(reply), Addrs{ip("10.8.0.1")});
  EXPECT_TRUE(parsed(reply).header.aa) << "the upstream's reply as it came";
}

int tcpConnectFrom(std::string_view from, AddrPort to) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(ip(from), 0).ToSockaddr(ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  len = to.ToSockaddr(ss);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  return fd;
}

// The peer closed fd, seen within waitMs.
bool closedByPeer(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Idle TCP connections hold a slot only for a few seconds, and one source
// holds only its share of the slots.
TEST(DazizODE, IdleTCPClientsOfOneSourceLockNobodyOut) {
  clock::FakeClock clk;
  fixture f;
  server s(f.r, ip("127.0.0.1"), task::WithClock(task::Context(), clk));
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) idle.push_back(tcpConnectFrom("127.0.0.3", s.at()));
  // Another source is served while those connections stand.
  Bytes reply = tcpExchange(tcpConnectFrom("127.0.0.4", s.at()), buildQuery(9, "web.mesh.test", kTypeA));
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(answerA(reply), Addrs{ip("100.64.0.2")});

  // The source's share (8) waits for its queries; the rest was closed as it
  // was accepted, before the other source's connection.
  auto stillOpen = [&] {
    int open = 0;
    for (int c : idle) {
      pollfd p{c, POLLIN, 0};
      open += ::poll(&p, 1, 0) == 0 ? 1 : 0;
    }
    return open;
  };
  EXPECT_EQ(stillOpen(), 8);
  // Each held connection has its two deadlines (query, whole exchange).
  ASSERT_TRUE(clk.WaitForTimers(16));
  clk.Advance(std::chrono::seconds(3) - std::chrono::nanoseconds(1));
  EXPECT_EQ(stillOpen(), 8) << "just before 3 s";
  clk.Advance(std::chrono::nanoseconds(1));
  int closed = 0;
  for (int c : idle) closed += closedByPeer(c, 30'000) ? 1 : 0;
  EXPECT_EQ(closed, 64) << "closed without a reply";
  for (int c : idle) ::close(c);
}

}  // namespace
}  // namespace qm::client
