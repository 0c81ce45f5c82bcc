// The forwarder with this machine's pieces (interface scan, packet-socket
// capture, raw socket) in network namespaces: a node namespace "n" on a LAN
// with another machine "lan", which also stands for the LAN peer at
// 100.64.0.9 and reads what arrives there with a raw socket. Needs root and
// ip; skips otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/lancast/capture.h"
#include "internal/lancast/forwarder.h"
#include "testing/netns/netns.h"
#include "testing/wait/wait.h"

namespace qm::lancast {
namespace {

using namespace std::chrono_literals;
using netaddr::Addr;

void sendTo(int fd, const char* addr, std::uint16_t port, std::string_view payload) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            ssize_t(payload.size()))
      << addr << ":" << port << ": " << std::strerror(errno);
}

// One UDP datagram as it arrived, IPv4 header included.
struct arrived {
  Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::string payload;
  bool checksumOK = false;
};

arrived parse(const std::vector<std::uint8_t>& p) {
  arrived a;
  std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  a.src = Addr::V4(p[12], p[13], p[14], p[15]);
  a.dst = Addr::V4(p[16], p[17], p[18], p[19]);
  const std::uint8_t* u = &p[ihl];
  a.sport = std::uint16_t((u[0] << 8) | u[1]);
  a.dport = std::uint16_t((u[2] << 8) | u[3]);
  std::size_t len = std::size_t((u[4] << 8) | u[5]);
  a.payload.assign(reinterpret_cast<const char*>(u + 8), len - 8);
  std::uint32_t sum = 0;
  auto add = [&](const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 2) sum += (std::uint32_t(b[i]) << 8) | (i + 1 < n ? b[i + 1] : 0);
  };
  add(&p[12], 8);
  sum += 17 + len;
  add(u, len);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  a.checksumOK = sum == 0xFFFF;
  return a;
}

TEST(LancastNamespaceTest, OwnBroadcastsGoToThePeerFromTheMeshAddress) {
  if (auto why = netnstest::Unavailable({.programs = {"ip"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-lan");
  ASSERT_TRUE(lab.Add("n"));
  ASSERT_TRUE(lab.Add("lan"));
  ASSERT_TRUE(lab.Link("n", "eth0", "lan", "eth0", "10.5.0.1/24", "10.5.0.2/24"));
  // A veth end stands in for the tunnel (it has the broadcast flag, but its
  // mesh addresses keep it from being captured). Its first address is not
  // the node's, and the route to the peer prefers that one as source.
  ASSERT_TRUE(lab.Link("n", "tun0", "n", "tun0p"));
  ASSERT_TRUE(lab.IP("n", {"addr", "add", "100.64.0.77/32", "dev", "tun0"}));
  ASSERT_TRUE(lab.IP("n", {"addr", "add", "100.64.0.5/32", "dev", "tun0"}));
  ASSERT_TRUE(lab.IP("n", {"route", "add", "100.64.0.9/32", "dev", "eth0", "src", "100.64.0.77"}));
  ASSERT_TRUE(lab.IP("lan", {"addr", "add", "100.64.0.9/32", "dev", "eth0"}));
  ASSERT_TRUE(lab.IP("lan", {"route", "add", "100.64.0.0/10", "dev", "eth0"}));

  // Everything UDP that reaches the peer, with its IPv4 header.
  int raw = -1;
  ASSERT_TRUE(lab.Run("lan", [&] { raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP); }));
  ASSERT_GE(raw, 0);

  auto node = lab.Enter("n");
  ASSERT_TRUE(node);
  logger::Recorder log;
  std::unique_ptr<Forwarder> fw;
  (*node)->Run([&] {
    fw = std::make_unique<Forwarder>(Forwarder::Config{.logf = log.logf(), .skip = "quillmere0"});
    fw->Set(*Addr::Parse("100.64.0.5"), {*Addr::Parse("100.64.0.9")});
  });
  ASSERT_EQ(fw->Status().problem, "");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"lan games: on, carrying this machine's broadcasts to 1 machines"});

  // The other machine's broadcast, a denied port, then a game's limited and
  // directed broadcasts.
  ASSERT_TRUE(lab.Run("lan", [&] {
    int s = netnstest::UDPSocket("10.5.0.2", 40000);
    sendTo(s, "10.5.0.255", 27015, "not mine");
    ::close(s);
  }));
  (*node)->Run([&] {
    int s = netnstest::UDPSocket("10.5.0.1", 40000);
    ASSERT_GE(s, 0);
    sendTo(s, "255.255.255.255", 137, "denied");
    sendTo(s, "255.255.255.255", 27015, "limited");
    sendTo(s, "10.5.0.255", 27015, "directed");
    ::close(s);
  });

  std::vector<arrived> got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{raw, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    std::vector<std::uint8_t> buf(2048);
    ssize_t n = ::recv(raw, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 28);
    buf.resize(std::size_t(n));
    arrived a = parse(buf);
    if (a.dst == *Addr::Parse("100.64.0.9")) got.push_back(a);
  }
  ASSERT_EQ(got.size(), 2u);
  for (const arrived& a : got) {
    EXPECT_EQ(a.src.String(), "100.64.0.5") << a.payload;
    EXPECT_EQ(a.sport, 40000);
    EXPECT_EQ(a.dport, 27015);
    EXPECT_TRUE(a.checksumOK) << a.payload;
  }
  EXPECT_EQ(got[0].payload, "limited");
  EXPECT_EQ(got[1].payload, "directed");
  EXPECT_TRUE(testwait::Eventually([&] { return fw->Status().carried >= 2; }));
  EXPECT_EQ(fw->Status().carried, 2u);

  (*node)->Run([&] { fw.reset(); });
  EXPECT_TRUE(log.Contains("lan games: off"));
  ::close(raw);
}

// A deleted interface (here made again under its name) leaves its packet
// socket silent: reads must fail, so that six of them end the capture and
// the next refresh opens the interface anew.
TEST(LancastNamespaceTest, CaptureOfADeletedInterfaceFails) {
  if (auto why = netnstest::Unavailable({.programs = {"ip"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-lan");
  ASSERT_TRUE(lab.Add("n"));
  ASSERT_TRUE(lab.Link("n", "eth0", "n", "peer0"));
  auto node = lab.Enter("n");
  ASSERT_TRUE(node);
  errors::Expected<std::shared_ptr<capture>> c = errors::Fail("not run");
  (*node)->Run([&] { c = openPacketCapture("eth0"); });
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(lab.IP("n", {"link", "del", "eth0"}));
  ASSERT_TRUE(lab.Link("n", "eth0", "n", "peer0"));
  int failed = 0;
  for (int i = 0; i < 3; ++i) failed += !(*c)->read([](std::span<const std::uint8_t>) {}).has_value();
  EXPECT_EQ(failed, 3);
  (*c)->close();
}

}  // namespace
}  // namespace qm::lancast
