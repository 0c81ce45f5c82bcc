#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/tun/tun.h"
#include "testing/netns/netns.h"
#include "testing/wait/wait.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace qm::tun {
namespace {

TEST(Linux, NamePatternMTUAndWakeAndCloseEndAWaitingRead) {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs root and /dev/net/tun";
  auto dev = CreateLinux("qmtuntest%d", 1280);
  ASSERT_TRUE(dev) << dev.error().message();
  auto name = (*dev)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("qmtuntest", 0), 0u) << *name;
  EXPECT_NE(*name, "qmtuntest%d");
  EXPECT_EQ(*(*dev)->MTU(), 1280);

  std::vector<std::uint8_t> buf(2000);
  std::span<std::uint8_t> bufs[] = {buf};
  std::size_t sizes[1];
  errors::Expected<std::size_t> got = 7;

  // A reader waiting for packets returns none when woken; a wake with no
  // reader waiting ends the next read at once, and only that one.
  const pid_t self = testwait::ThreadID();
  std::thread waker([&] {
    EXPECT_TRUE(testwait::Blocked(self));
    (*dev)->Wake();
  });
  got = (*dev)->Read(bufs, sizes, 16);
  waker.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);
  (*dev)->Wake();
  got = (*dev)->Read(bufs, sizes, 16);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);

  // A reader waiting for packets ends with ErrClosed when the device closes.
  std::atomic<pid_t> readerID = 0;
  std::thread reader([&] {
    readerID = testwait::ThreadID();
    got = (*dev)->Read(bufs, sizes, 16);
  });
  EXPECT_TRUE(testwait::Eventually([&] { return readerID != 0; }));
  EXPECT_TRUE(testwait::Blocked(readerID));
  ASSERT_TRUE((*dev)->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrClosed));
  EXPECT_TRUE((*dev)->Close()) << "closing twice is harmless";

  EXPECT_FALSE(CreateLinux("a-name-far-too-long-for-linux", 1280));
}

// Two devices in two namespaces joined by a loop that reads one and writes
// the other: the kernel hands each device large TCP and UDP packets, which
// must come out of Read as packets within the MTU, and takes back the runs
// that Write joins.
TEST(Linux, OffloadsCarryStreamsBetweenTwoDevices) {
  if (auto why = netnstest::Unavailable({.programs = {"ip"}, .tun = true}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmtun");
  ASSERT_TRUE(lab.Add("a"));
  ASSERT_TRUE(lab.Add("b"));
  constexpr int mtu = 1400;
  std::unique_ptr<Device> dev[2];
  const char* ns[] = {"a", "b"};
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(lab.Run(ns[i], [&] {
      auto d = CreateLinux("qmoff0", mtu);
      ASSERT_TRUE(d) << d.error().message();
      dev[i] = std::move(*d);
    }));
    ASSERT_TRUE(lab.IP(ns[i], {"addr", "add", i == 0 ? "10.77.0.1/24" : "10.77.0.2/24", "dev", "qmoff0"}));
    ASSERT_TRUE(lab.IP(ns[i], {"-6", "addr", "add", i == 0 ? "fd77::1/64" : "fd77::2/64", "dev", "qmoff0", "nodad"}));
    ASSERT_TRUE(lab.IP(ns[i], {"link", "set", "qmoff0", "up"}));
  }
  std::atomic<std::size_t> tooLong{0}, carried{0};
  auto relay = [&](Device& from, Device& to) {
    constexpr std::size_t off = 16, n = 64;
    std::vector<std::vector<std::uint8_t>> store(n, std::vector<std::uint8_t>(off + mtu + 64));
    std::vector<std::span<std::uint8_t>> bufs(n), out;
    std::vector<std::size_t> sizes(n);
    for (;;) {
      for (std::size_t i = 0; i < n; i++) bufs[i] = store[i];
      auto got = from.Read(bufs, sizes, off);
      if (!got) return;
      out.clear();
      for (std::size_t i = 0; i < *got; i++) {
        if (sizes[i] > std::size_t(mtu)) tooLong++;
        out.push_back(bufs[i].first(off + sizes[i]));
      }
      carried += *got;
      if (!to.Write(out, off)) return;
    }
  };
  std::thread ab(relay, std::ref(*dev[0]), std::ref(*dev[1]));
  std::thread ba(relay, std::ref(*dev[1]), std::ref(*dev[0]));

  // A TCP stream from a to b over IPv4 and one over IPv6, checked byte for
  // byte.
  auto stream = [&](int family, const char* to, std::size_t total) {
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(5001);
      inet_pton(AF_INET, to, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(5001);
      inet_pton(AF_INET6, to, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    int lsock = -1, csock = -1;
    // A path that loses the stream fails the test instead of hanging it.
    timeval limit{10, 0};
    auto bounded = [&](int fd) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    };
    ASSERT_TRUE(lab.Run("b", [&] {
      lsock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(lsock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ASSERT_EQ(::bind(lsock, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
      ASSERT_EQ(::listen(lsock, 1), 0);
      bounded(lsock);
    }));
    ASSERT_TRUE(lab.Run("a", [&] { csock = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
    bounded(csock);
    std::size_t received = 0, wrong = 0;
    std::thread server([&] {
      int c = ::accept(lsock, nullptr, nullptr);
      if (c < 0) return;
      bounded(c);
      std::vector<std::uint8_t> buf(1 << 16);
      for (;;) {
        ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; i++) wrong += buf[i] != static_cast<std::uint8_t>((received + i) * 131 / 7);
        received += static_cast<std::size_t>(r);
      }
      ::close(c);
    });
    bool connected = ::connect(csock, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    EXPECT_TRUE(connected) << strerror(errno);
    std::vector<std::uint8_t> data(total);
    for (std::size_t i = 0; i < total; i++) data[i] = static_cast<std::uint8_t>(i * 131 / 7);
    for (std::size_t sent = 0; connected && sent < total;) {
      ssize_t r = ::send(csock, data.data() + sent, total - sent, MSG_NOSIGNAL);
      if (r <= 0) {
        ADD_FAILURE() << strerror(errno);
        break;
      }
      sent += static_cast<std::size_t>(r);
    }
    ::shutdown(csock, SHUT_WR);
    if (!connected) ::shutdown(lsock, SHUT_RDWR);
    server.join();
    EXPECT_EQ(received, total) << family;
    EXPECT_EQ(wrong, 0u) << family;
    ::close(lsock);
    ::close(csock);
  };
  constexpr std::size_t total = 8 << 20;
  stream(AF_INET, "10.77.0.2", total);
  std::size_t tcpPackets = carried;
  stream(AF_INET6, "fd77::2", 2 << 20);

  // One UDP send of 10 segments, cut by the device, arrives as 10 datagrams.
  int usend = -1, urecv = -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5002);
  inet_pton(AF_INET, "10.77.0.2", &addr.sin_addr);
  ASSERT_TRUE(lab.Run("b", [&] {
    urecv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(urecv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }));
  ASSERT_TRUE(lab.Run("a", [&] { usend = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
  int seg = 1000;
  bool uso = ::setsockopt(usend, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
  std::vector<std::uint8_t> dgram(10 * 1000 - 1);
  for (std::size_t i = 0; i < dgram.size(); i++) dgram[i] = static_cast<std::uint8_t>(i / 1000);
  ASSERT_EQ(::sendto(usend, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
            static_cast<ssize_t>(dgram.size()))
      << strerror(errno);
  timeval tv{2, 0};
  ::setsockopt(urecv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int datagrams = 0;
  std::vector<std::uint8_t> got;
  std::uint8_t buf[2000];
  for (ssize_t r; datagrams < 10 && (r = ::recv(urecv, buf, sizeof buf, 0)) > 0; datagrams++) got.insert(got.end(), buf, buf + r);
  if (uso) {
    EXPECT_EQ(datagrams, 10);
  }
  EXPECT_EQ(got, dgram);

  EXPECT_EQ(tooLong, 0u) << "a packet longer than the MTU came out of Read";
  // Joined on the way in, a stream of 8 MB takes far fewer packets than
  // segments if the kernel sends large ones; cut on the way out, Read must
  // still give every segment. At least the segments' count.
  EXPECT_GE(tcpPackets, total / mtu);
  for (auto& d : dev) ASSERT_TRUE(d->Close());
  ab.join();
  ba.join();
  for (int fd : {usend, urecv}) ::close(fd);
}

}  // namespace
}  // namespace qm::tun
