#include "internal/client/engine/serving.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/clock/clock.h"
#include "internal/logger/logger.h"
#include "internal/netio/tcp_stream.h"
#include "testing/netns/netns.h"
#include "testing/wait/wait.h"

namespace qm::client {
namespace {

using netaddr::Addr;
using netaddr::AddrPort;
using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;

std::uint16_t get16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]); }
void put16(Packet& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}

// The TCP checksum of an IPv4 packet computed from scratch, over the
// pseudo-header and the whole segment with its checksum field as zero.
std::uint16_t tcpChecksum(const Packet& p) {
  std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
  std::size_t len = p.size() - ihl;
  std::uint32_t sum = 0;
  for (std::size_t i = 12; i < 20; i += 2) sum += get16(p, i);
  sum += 6 + static_cast<std::uint32_t>(len);
  for (std::size_t i = 0; i < len; i += 2) {
    if (i == 16) continue;
    std::uint16_t w = static_cast<std::uint16_t>(p[ihl + i] << 8 | (i + 1 < len ? p[ihl + i + 1] : 0));
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 TCP packet with valid checksums; options adds 4-byte words to
// the IP header.
Packet tcpPacket(Addr src, std::uint16_t sport, Addr dst, std::uint16_t dport, std::string_view payload = "hello",
                 int options = 0) {
  std::size_t ihl = 20 + 4 * std::size_t(options);
  Packet p(ihl + 20 + payload.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  auto s = src.As4(), d = dst.As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  for (int i = 0; i < options; ++i) p[20 + 4 * i] = 1;  // no-op options
  put16(p, ihl, sport);
  put16(p, ihl + 2, dport);
  p[ihl + 12] = 0x50;
  p[ihl + 13] = 0x02;  // SYN
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 20));
  put16(p, ihl + 16, tcpChecksum(p));
  return p;
}

const Addr kVIP = Addr::V4(100, 100, 0, 9);
const Addr kPeer = Addr::V4(100, 64, 0, 2);

TEST(RewritePort, Table) {
  portMap in{{portKey(kVIP, 443), 40001}};
  portMap out{{portKey(kVIP, 40001), 443}};
  auto fragment = [](Packet p, std::uint16_t flagsOffset) {
    put16(p, 6, flagsOffset);
    return p;
  };
  Packet udp = tcpPacket(kPeer, 5555, kVIP, 443);
  udp[9] = 17;
  Packet v6 = tcpPacket(kPeer, 5555, kVIP, 443);
  v6[0] = 0x65;
  Packet shortIHL = tcpPacket(kPeer, 5555, kVIP, 443);
  shortIHL[0] = 0x44;
  Packet truncated = tcpPacket(kPeer, 5555, kVIP, 443, "");
  truncated.pop_back();  // 20 bytes of IP header and 19 of TCP
  const struct {
    std::string name;
    Packet packet;
    const portMap& m;
    portSide side;
    std::uint16_t wantSport, wantDport;  // 0: the packet stays as it was
  } cases[] = {
      {"syn to the served port", tcpPacket(kPeer, 5555, kVIP, 443), in, portSide::destination, 5555, 40001},
      {"syn-ack from the proxy", tcpPacket(kVIP, 40001, kPeer, 5555), out, portSide::source, 443, 5555},
      {"ip options", tcpPacket(kPeer, 5555, kVIP, 443, "data", 2), in, portSide::destination, 5555, 40001},
      {"odd payload", tcpPacket(kPeer, 5555, kVIP, 443, "abc"), in, portSide::destination, 5555, 40001},
      {"first fragment", fragment(tcpPacket(kPeer, 5555, kVIP, 443), 0x2000), in, portSide::destination, 5555, 40001},
      {"later fragment", fragment(tcpPacket(kPeer, 5555, kVIP, 443), 0x2003), in, portSide::destination, 0, 0},
      {"last fragment", fragment(tcpPacket(kPeer, 5555, kVIP, 443), 0x0100), in, portSide::destination, 0, 0},
      {"other port", tcpPacket(kPeer, 5555, kVIP, 80), in, portSide::destination, 0, 0},
      {"other address", tcpPacket(kPeer, 5555, Addr::V4(100, 100, 0, 8), 443), in, portSide::destination, 0, 0},
      {"source side looks at the source", tcpPacket(kPeer, 5555, kVIP, 443), in, portSide::source, 0, 0},
      {"udp", udp, in, portSide::destination, 0, 0},
      {"ipv6", v6, in, portSide::destination, 0, 0},
      {"header length below 20", shortIHL, in, portSide::destination, 0, 0},
      {"tcp header cut short", truncated, in, portSide::destination, 0, 0},
      {"shorter than an ip header", Packet(19, 0x45), in, portSide::destination, 0, 0},
  };
  for (const auto& c : cases) {
    Packet p = c.packet;
    bool changed = rewritePort(p, c.m, c.side);
    if (c.wantDport == 0) {
      EXPECT_FALSE(changed) << c.name;
      EXPECT_EQ(p, c.packet) << c.name;
      continue;
    }
    ASSERT_TRUE(changed) << c.name;
    std::size_t ihl = std::size_t(p[0] & 0x0f) * 4;
    EXPECT_EQ(get16(p, ihl), c.wantSport) << c.name;
    EXPECT_EQ(get16(p, ihl + 2), c.wantDport) << c.name;
    EXPECT_EQ(get16(p, ihl + 16), tcpChecksum(p)) << c.name << ": checksum";
    // Nothing but the port and the TCP checksum changed.
    std::size_t portAt = ihl + (c.side == portSide::destination ? 2 : 0);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i == portAt || i == portAt + 1 || i == ihl + 16 || i == ihl + 17) continue;
      EXPECT_EQ(p[i], c.packet[i]) << c.name << ": byte " << i;
    }
  }
}

// Every pair of ports and many contents: the incremental update matches a
// checksum computed afresh, carries and the all-ones sum included.
TEST(RewritePort, ChecksumOverManyPackets) {
  std::mt19937 rnd(7);
  int wrong = 0;
  for (int i = 0; i < 20000; ++i) {
    auto from = static_cast<std::uint16_t>(rnd());
    auto to = static_cast<std::uint16_t>(i < 4 ? (i & 1 ? 0xffff : 0) : rnd());
    std::string payload(rnd() % 8, '\0');
    for (auto& ch : payload) ch = static_cast<char>(rnd());
    Packet p = tcpPacket(Addr::FromUint32(static_cast<std::uint32_t>(rnd())), static_cast<std::uint16_t>(rnd()), kVIP,
                         from, payload);
    portMap m{{portKey(kVIP, from), to}};
    ASSERT_TRUE(rewritePort(p, m, portSide::destination));
    std::size_t ihl = 20;
    if (get16(p, ihl + 16) != tcpChecksum(p)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// A device whose reads give the packets queued in it and whose writes keep
// what they were given.
class packetDevice final : public tun::Device {
 public:
  std::vector<Packet> toRead, written;
  errors::Expected<std::size_t> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                                     std::size_t offset) override {
    std::size_t n = 0;
    for (; n < toRead.size() && n < bufs.size(); ++n) {
      std::copy(toRead[n].begin(), toRead[n].end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n] = toRead[n].size();
    }
    toRead.erase(toRead.begin(), toRead.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  errors::Expected<std::size_t> Write(std::span<const std::span<std::uint8_t>> bufs, std::size_t offset) override {
    for (const auto& b : bufs) written.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset), b.end());
    return bufs.size();
  }
  errors::Expected<std::string> Name() override { return std::string("tun0"); }
  errors::Expected<int> MTU() override { return 1280; }
  std::size_t BatchSize() const override { return 8; }
  void Wake() override {}
  errors::Expected<void> Close() override { return {}; }
};

TEST(PortMapTUN, RewritesBothWaysAndKeepsTheNewerProxy) {
  auto dev = std::make_shared<packetDevice>();
  portMapTUN ports(dev);
  const std::size_t off = 16;
  auto write = [&](const Packet& p) {
    Packet b(off, 0xee);
    b.insert(b.end(), p.begin(), p.end());
    std::span<std::uint8_t> s(b);
    std::vector<std::span<std::uint8_t>> bufs{s};
    EXPECT_TRUE(ports.Write(bufs, off));
    EXPECT_TRUE(std::all_of(b.begin(), b.begin() + off, [](auto x) { return x == 0xee; }));
    Packet got = dev->written.back();
    return got;
  };
  auto read = [&](const Packet& p) {
    dev->toRead = {p};
    // The buffer is longer than the packet: only the packet's bytes count.
    Packet b(off + p.size() + 40, 0xee);
    std::vector<std::span<std::uint8_t>> bufs{std::span<std::uint8_t>(b)};
    std::size_t size = 0;
    auto n = ports.Read(bufs, std::span<std::size_t>(&size, 1), off);
    EXPECT_EQ(n.value_or(0), 1u);
    return Packet(b.begin() + off, b.begin() + static_cast<std::ptrdiff_t>(off + size));
  };
  std::size_t ihl = 20;
  Packet syn = tcpPacket(kPeer, 5555, kVIP, 443);
  EXPECT_EQ(write(syn), syn) << "nothing registered";

  ports.add(kVIP, 443, 40001);
  Packet in = write(syn);
  EXPECT_EQ(get16(in, ihl + 2), 40001);
  EXPECT_EQ(get16(in, ihl + 16), tcpChecksum(in));
  Packet synAck = read(tcpPacket(kVIP, 40001, kPeer, 5555));
  EXPECT_EQ(get16(synAck, ihl), 443);
  EXPECT_EQ(get16(synAck, ihl + 16), tcpChecksum(synAck));

  // A new proxy for the same served port registers before the old one
  // stops: the old one's removal leaves the new inbound entry.
  ports.add(kVIP, 443, 40002);
  ports.remove(kVIP, 443, 40001);
  EXPECT_EQ(get16(write(syn), ihl + 2), 40002);
  EXPECT_EQ(get16(read(tcpPacket(kVIP, 40002, kPeer, 5555)), ihl), 443);
  Packet oldOut = tcpPacket(kVIP, 40001, kPeer, 5555);
  EXPECT_EQ(read(oldOut), oldOut) << "the old proxy's pair is gone";
  ports.remove(kVIP, 443, 40002);
  EXPECT_EQ(ports.localPort(kVIP, 443), 0);
  EXPECT_EQ(write(syn), syn);
}

// A TCP server on loopback that answers each connection with a greeting,
// then echoes what it reads, upper-cased, after the client's end of stream.
struct upperServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::string greeting;
  std::thread t;
  explicit upperServer(std::string hello) : greeting(std::move(hello)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    t = std::thread([this] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        conns.emplace_back([this, c] {
          (void)!::write(c, greeting.data(), greeting.size());
          std::string got;
          char buf[256];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
          for (auto& ch : got) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          (void)!::write(c, got.data(), got.size());
          ::close(c);
        });
      }
    });
  }
  ~upperServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
    for (auto& c : conns) c.join();
  }
  std::vector<std::thread> conns;  // one per connection, owned by t until it ends
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

// Waits (in real time, at most 5 s) for the proxy's local port of a served
// port to be one that ok accepts; gives the last one seen.
std::uint16_t waitPort(portMapTUN& ports, AddrPort served, const std::function<bool(std::uint16_t)>& ok) {
  std::uint16_t p = 0;
  (void)testwait::Eventually([&] { return ok(p = ports.localPort(served.addr(), served.port())); });
  return p;
}
bool registered(std::uint16_t p) { return p != 0; }

std::string readAll(netio::TCPStream& s) {
  std::string out;
  std::uint8_t buf[256];
  while (true) {
    auto n = s.Read(task::Context(), buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::string readN(netio::TCPStream& s, std::size_t n) {
  std::string out;
  std::uint8_t buf[256];
  while (out.size() < n) {
    auto r = s.Read(task::Context(), std::span<std::uint8_t>(buf, std::min(sizeof buf, n - out.size())));
    if (!r || *r == 0) break;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
  return out;
}

TEST(TCPProxies, CarryConnectionsAndFollowTargetChanges) {
  upperServer first("one:"), second("two:");
  logger::Recorder log;
  auto ports = std::make_shared<portMapTUN>(std::make_shared<packetDevice>());
  tcpProxies proxies(log.logf(), ports);
  const AddrPort served(Addr::V4(127, 0, 0, 1), 443);

  proxies.set({{served, first.addr()}});
  std::uint16_t p1 = waitPort(*ports, served, registered);
  ASSERT_NE(p1, 0);
  EXPECT_TRUE(log.WaitFor("serving 127.0.0.1:443 \u2192 " + first.addr(), 5s));
  auto local = [](std::uint16_t p) { return "127.0.0.1:" + std::to_string(p); };

  // Both directions, and the end of the client's stream reaches the target
  // while the way back stays open (half-close).
  auto c1 = netio::TCPStream::Dial(task::Context(), local(p1));
  ASSERT_TRUE(c1);
  EXPECT_EQ(readN(**c1, 4), "one:");
  ASSERT_TRUE((*c1)->Write(task::Context(), std::span<const std::uint8_t>(
                                                reinterpret_cast<const std::uint8_t*>("abc"), 3)));
  auto c2 = netio::TCPStream::Dial(task::Context(), local(p1));
  ASSERT_TRUE(c2);
  EXPECT_EQ(readN(**c2, 4), "one:");

  // The same listener and target again keep their proxy; a new target replaces it.
  proxies.set({{served, first.addr()}});
  EXPECT_EQ(ports->localPort(served.addr(), served.port()), p1);
  proxies.set({{served, second.addr()}});
  // The old proxy may unregister before the new one registers.
  std::uint16_t p2 = waitPort(*ports, served, [p1](std::uint16_t p) { return p != 0 && p != p1; });
  ASSERT_NE(p2, p1);
  auto c3 = netio::TCPStream::Dial(task::Context(), local(p2));
  ASSERT_TRUE(c3);
  EXPECT_EQ(readN(**c3, 4), "two:");
  (*c3)->CloseWrite();
  EXPECT_EQ(readAll(**c3), "");

  // The old proxy's connection carries on.
  (*c1)->CloseWrite();
  EXPECT_EQ(readAll(**c1), "ABC");
  (*c2)->CloseWrite();
  EXPECT_EQ(readAll(**c2), "");

  // No specs: every proxy stops and unregisters.
  proxies.set({});
  EXPECT_EQ(waitPort(*ports, served, [](std::uint16_t p) { return p == 0; }), 0);
}

// A connection that carries a large stream each way at once: the target
// echoes while the client still sends, so neither direction may wait for
// the other to end.
TEST(TCPProxies, LargeStreamsBothWaysAtOnce) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string echoAddr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  std::thread echo([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) {
      if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  });

  logger::Recorder log;
  auto ports = std::make_shared<portMapTUN>(std::make_shared<packetDevice>());
  auto proxies = std::make_unique<tcpProxies>(log.logf(), ports);
  const AddrPort served(Addr::V4(127, 0, 0, 1), 9443);
  proxies->set({{served, echoAddr}});
  std::uint16_t p = waitPort(*ports, served, registered);
  ASSERT_NE(p, 0);
  auto c = netio::TCPStream::Dial(task::Context(), "127.0.0.1:" + std::to_string(p));
  ASSERT_TRUE(c);
  // Far more than the sockets on the way buffer.
  std::string sent(16 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string back;
  std::thread reader([&] { back = readAll(**c); });
  ASSERT_TRUE((*c)->Write(task::Context(), std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size())));
  (*c)->CloseWrite();
  reader.join();
  EXPECT_TRUE(back == sent) << "got " << back.size() << " of " << sent.size() << " bytes back";
  // Destroying the proxies ends their connections; nothing is left waiting.
  proxies.reset();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  echo.join();
}

TEST(TCPProxies, RefusingTargetClosesEachConnection) {
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string dead = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  logger::Recorder log;
  auto ports = std::make_shared<portMapTUN>(std::make_shared<packetDevice>());
  tcpProxies proxies(log.logf(), ports);
  const AddrPort served(Addr::V4(127, 0, 0, 1), 8443);
  proxies.set({{served, dead}});
  std::uint16_t p = waitPort(*ports, served, registered);
  ASSERT_NE(p, 0);
  for (int i = 0; i < 2; ++i) {
    auto c = netio::TCPStream::Dial(task::Context(), "127.0.0.1:" + std::to_string(p));
    ASSERT_TRUE(c);
    EXPECT_EQ(readAll(**c), "");
  }
  EXPECT_TRUE(log.WaitFor("serve 127.0.0.1:8443: target " + dead + ": dial tcp", 5s));
  ::close(fd);
}

// A listener on an address that is not there yet is tried every 250 ms,
// its failure logged once after 40 tries, then tried ever less often (at
// most 30 s apart) until the address comes.
TEST(TCPProxiesNamespaceTest, ListenerKeepsTryingUntilTheAddressComes) {
  if (auto why = netnstest::Unavailable({.programs = {"ip"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmserve");
  ASSERT_TRUE(lab.Add("n"));
  auto in = lab.Enter("n");
  ASSERT_TRUE(in);
  clock::FakeClock clk;
  logger::Recorder log;
  auto ports = std::make_shared<portMapTUN>(std::make_shared<packetDevice>());
  std::optional<tcpProxies> proxies;
  const AddrPort served(Addr::V4(192, 0, 2, 1), 443);
  (*in)->Run([&] {
    proxies.emplace(log.logf(), ports, task::WithClock(task::Context(), clk));
    proxies->set({{served, "127.0.0.1:1"}});
  });
  for (int i = 0; i < 39; ++i) {
    ASSERT_TRUE(clk.WaitForWaiters(1));
    EXPECT_TRUE(log.Lines().empty()) << "try " << i;
    clk.Advance(250ms);
  }
  ASSERT_TRUE(clk.WaitForWaiters(1));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"serve 192.0.2.1:443: listen tcp 192.0.2.1:443: "
                                                  "cannot assign requested address"});
  for (auto pause : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms}) {
    clk.Advance(pause - 1ms);
    EXPECT_EQ(clk.Waiters(), 1u) << "not before " << pause.count() << " ms";
    clk.Advance(1ms);
    ASSERT_TRUE(clk.WaitForWaiters(1));
  }
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(ports->localPort(served.addr(), served.port()), 0);

  ASSERT_TRUE(lab.IP("n", {"addr", "add", "192.0.2.1/32", "dev", "lo"}));
  clk.Advance(30s);
  EXPECT_TRUE(log.WaitFor("serving 192.0.2.1:443 \u2192 127.0.0.1:1", 10s));
  EXPECT_NE(ports->localPort(served.addr(), served.port()), 0);
  (*in)->Run([&] { proxies.reset(); });
}

}  // namespace
}  // namespace qm::client
