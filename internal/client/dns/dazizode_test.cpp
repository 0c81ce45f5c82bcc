#include "internal/client/dns/dazizode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"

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
      {"9.9.64.100.in-addr.arpa", kTypePTR, kRcodeNXDomain, {}},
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

  auto ptr = f.r.respond(ctx, buildQuery(5, "2.0.64.100.IN-ADDR.ARPA.", kTypePTR));
  dnsQuery pq = parsed(ptr);
  EXPECT_EQ(pq.header.rcode, kRcodeOK);
  EXPECT_EQ(pq.header.ancount, 1);
  std::string_view tail(reinterpret_cast<const char*>(ptr->data()) + ptr->size() - 15, 15);
  EXPECT_EQ(tail, std::string_view("\3web\4mesh\4test\0", 15)) << "PTR names the machine";

  EXPECT_FALSE(f.r.respond(ctx, Bytes{1, 2, 3})) << "no reply to what is not a query";
  // A response is never answered: two servers would otherwise answer each
  // other's answers for ever.
  Bytes response = buildQuery(6, "web.mesh.test", kTypeA);
  response[2] |= 0x80;
  EXPECT_FALSE(f.r.respond(ctx, response));
  ASSERT_TRUE(f.r.respondLocal(response));
  EXPECT_FALSE(*f.r.respondLocal(response));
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
    for (int i = 0; i < 300; ++i) {
      ::send(fd, q.data(), q.size(), 0);
      if (::recv(fd, buf.data(), buf.size(), 0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
  for (int i = 0; i < 50 && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0; ++i) {
    ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

Bytes tcpAsk(AddrPort to, const Bytes& q) {
  int fd = tcpConnect(to);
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

TEST(DazizODE, SilentTCPClientIsDroppedAfterTenSeconds) {
  clock::FakeClock clk;
  fixture f;
  server s(f.r, ip("127.0.0.1"), task::WithClock(task::Context(), clk));
  int fd = tcpConnect(s.at());
  ASSERT_TRUE(clk.WaitForTimers(1));
  clk.Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "still open just before";
  clk.Advance(std::chrono::nanoseconds(1));
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed without a reply";
  ::close(fd);
}

}  // namespace
}  // namespace qm::client
