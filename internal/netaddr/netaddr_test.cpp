#include "internal/netaddr/netaddr.h"

#include <netinet/in.h>

#include <optional>
#include <unordered_set>

#include <gtest/gtest.h>

namespace qm::netaddr {
namespace {

Addr mustAddr(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(Addr());
}

TEST(Addr, ParseAndFormatInCanonicalForm) {
  struct Case {
    std::string_view in, out;
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.0.2.1", "192.0.2.1", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      // A single zero group is not shortened.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 128},
      // The longest run wins; of equal runs the first.
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"fe80::1:2", "fe80::1:2", 128},
      // IPv4-mapped stays IPv6 and prints with a dotted tail; other
      // embedded forms print in hex.
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 128},
      {"::ffff:c000:0201", "::ffff:192.0.2.1", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", 128},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
  };
  for (const auto& c : cases) {
    Addr a = mustAddr(c.in);
    EXPECT_EQ(a.String(), c.out) << c.in;
    EXPECT_EQ(a.BitLen(), c.bits) << c.in;
    EXPECT_EQ(fmt::format("{}", a), c.out);
    EXPECT_EQ(mustAddr(a.String()), a) << c.in;
  }
}

TEST(Addr, ParseRefusesMalformedText) {
  for (std::string_view s : {"", " 1.2.3.4", "1.2.3.4 ", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.04",
                             "0x1.2.3.4", "1..2.3", "fe80::1%eth0", ":::", "1::2::3", "12345::", "g::", "1:2:3:4:5:6:7:8:9",
                             "[::1]", "::ffff:1.2.3", "1.2.3.4:80",
                             "0000000000000000000000000000000000000000000000000000000000001.2.3.4"}) {
    auto a = Addr::Parse(s);
    EXPECT_FALSE(a.has_value()) << s;
  }
  auto a = Addr::Parse("nope");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(), "invalid IP address \"nope\"");
}

TEST(Addr, MappingAndBytes) {
  Addr v4 = Addr::V4(192, 0, 2, 1);
  Addr mapped = mustAddr("::ffff:192.0.2.1");
  EXPECT_NE(v4, mapped);
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Map(), mapped);
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.Bytes().size(), 4u);
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(v4.Uint32(), 0xc0000201u);
  EXPECT_EQ(Addr::FromUint32(0x7f000001), Addr::V4(127, 0, 0, 1));
  std::uint8_t raw[] = {10, 1, 2, 3};
  EXPECT_EQ(Addr::FromSlice(raw), Addr::V4(10, 1, 2, 3));
  EXPECT_FALSE(Addr::FromSlice(std::span<const std::uint8_t>(raw, 3)).IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_FALSE(Addr().IsValid());
  // Ordering: invalid, then IPv4, then IPv6.
  EXPECT_LT(Addr(), Addr::V4(0, 0, 0, 0));
  EXPECT_LT(Addr::V4(255, 255, 255, 255), Addr::IPv6Unspecified());
  EXPECT_LT(Addr::V4(1, 2, 3, 4), Addr::V4(1, 2, 3, 5));
  std::unordered_set<Addr> set{v4, mapped, v4};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Addr, Classification) {
  struct Case {
    std::string_view addr;
    bool unspecified, loopback, priv, linkLocal, multicast, global, cgnat;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false, false},
      {"::", true, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false, false},
      {"::ffff:127.0.0.1", false, true, false, false, false, false, false},
      {"10.0.0.1", false, false, true, false, false, true, false},
      {"172.16.0.1", false, false, true, false, false, true, false},
      {"172.31.255.255", false, false, true, false, false, true, false},
      {"172.32.0.1", false, false, false, false, false, true, false},
      {"192.168.1.1", false, false, true, false, false, true, false},
      {"fd7a:115c::1", false, false, true, false, false, true, false},
      {"169.254.1.1", false, false, false, true, false, false, false},
      {"fe80::1", false, false, false, true, false, false, false},
      {"febf::1", false, false, false, true, false, false, false},
      {"fec0::1", false, false, false, false, false, true, false},
      {"224.0.0.251", false, false, false, false, true, false, false},
      {"ff02::1", false, false, false, false, true, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"100.64.0.1", false, false, false, false, false, true, true},
      {"100.127.255.255", false, false, false, false, false, true, true},
      {"100.128.0.1", false, false, false, false, false, true, false},
      {"100.63.255.255", false, false, false, false, false, true, false},
      {"::ffff:100.100.1.1", false, false, false, false, false, true, true},
      {"8.8.8.8", false, false, false, false, false, true, false},
      {"2001:db8::1", false, false, false, false, false, true, false},
  };
  for (const auto& c : cases) {
    Addr a = mustAddr(c.addr);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.addr;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.addr;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.addr;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.addr;
    EXPECT_EQ(a.IsCGNAT(), c.cgnat) << c.addr;
  }
  EXPECT_TRUE(mustAddr("224.0.0.1").IsLinkLocalMulticast());
  EXPECT_FALSE(mustAddr("224.0.1.1").IsLinkLocalMulticast());
  EXPECT_TRUE(mustAddr("ff02::fb").IsLinkLocalMulticast());
  EXPECT_FALSE(Addr().IsGlobalUnicast());
  EXPECT_FALSE(Addr().IsLoopback());
}

TEST(AddrPort, ParseAndFormat) {
  struct Case {
    std::string_view in, out;
  };
  const Case good[] = {
      {"1.2.3.4:41642", "1.2.3.4:41642"},
      {"[::1]:41642", "[::1]:41642"},
      {"[2001:DB8::1]:0", "[2001:db8::1]:0"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
  };
  for (const auto& c : good) {
    auto ap = AddrPort::Parse(c.in);
    ASSERT_TRUE(ap.has_value()) << c.in;
    EXPECT_EQ(ap->String(), c.out);
    EXPECT_EQ(fmt::format("{}", *ap), c.out);
  }
  for (std::string_view s : {"", "1.2.3.4", "1.2.3.4:", ":80", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+1",
                             "1.2.3.4:1x", "::1:80", "[1.2.3.4]:80", "[::1]80", "[::1:80", "::1]:80", "[]:80",
                             "[fe80::1%eth0]:80", "1.2.3.4:999999"}) {
    EXPECT_FALSE(AddrPort::Parse(s).has_value()) << s;
  }
  EXPECT_EQ(AddrPort::Parse("x").error().message(), "invalid address and port \"x\"");
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(AddrPort, SockaddrRoundTrip) {
  for (std::string_view s : {"192.0.2.1:41642", "[2001:db8::7]:3478", "[::ffff:10.0.0.1]:1"}) {
    AddrPort ap = *AddrPort::Parse(s);
    sockaddr_storage ss;
    socklen_t len = ap.ToSockaddr(ss);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(ss.ss_family, ap.addr().Is4() ? AF_INET : AF_INET6);
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), ap) << s;
  }
  // IPv4 for a dual-stack IPv6 socket.
  AddrPort v4 = *AddrPort::Parse("192.0.2.1:41642");
  sockaddr_storage ss;
  socklen_t len = v4.ToSockaddr(ss, true);
  EXPECT_EQ(len, sizeof(sockaddr_in6));
  AddrPort back = AddrPort::FromSockaddr(ss);
  EXPECT_EQ(back.addr().Unmap(), v4.addr());
  EXPECT_EQ(back.port(), 41642);
  // Short or foreign socket addresses give an invalid value.
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), 8).IsValid());
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(AddrPort::FromSockaddr(ss).IsValid());
  EXPECT_EQ(AddrPort().ToSockaddr(ss), 0u);
}

TEST(ZonedAddrPort, ParseFormatAndScope) {
  const struct {
    std::string_view text;
    std::optional<std::string> want;  // the text form, none when refused
  } cases[] = {
      {"[fe80::1%lo]:53", "[fe80::1%lo]:53"},
      {"[fe80::1%1]:5353", "[fe80::1%1]:5353"},
      {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"192.0.2.1:53", "192.0.2.1:53"},
      {"[fe80::1%]:53", std::nullopt},
      {"[fe80::1%a b]:53", std::nullopt},
      {"[fe80::1%lo]", std::nullopt},
      {"fe80::1%lo:53", std::nullopt},
      {"[192.0.2.1%lo]:53", std::nullopt},
      {"[fe80::1%lo%lo]:53", std::nullopt},
  };
  for (const auto& c : cases) {
    auto z = ZonedAddrPort::Parse(c.text);
    EXPECT_EQ(z ? std::optional(z->String()) : std::nullopt, c.want) << c.text;
  }
  auto bare = ZonedAddrPort::ParseAddr("fe80::1%eth0");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, mustAddr("fe80::1"));
  EXPECT_EQ(bare->second, "eth0");
  EXPECT_FALSE(ZonedAddrPort::ParseAddr("192.0.2.1%eth0")) << "IPv4 has no zones";
  EXPECT_EQ(ZonedAddrPort::ParseAddr("192.0.2.1")->second, "");

  // The zone becomes the socket's scope: by name, or by number.
  sockaddr_storage ss;
  auto len = ZonedAddrPort::Parse("[fe80::1%lo]:53")->ToSockaddr(ss);
  ASSERT_TRUE(len);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 1u);
  EXPECT_EQ(AddrPort::FromSockaddr(ss), *AddrPort::Parse("[fe80::1]:53"));
  ASSERT_TRUE(ZonedAddrPort::Parse("[fe80::1%7]:53")->ToSockaddr(ss));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 7u);
  EXPECT_FALSE(ZonedAddrPort::Parse("[fe80::1%nosuchif0]:53")->ToSockaddr(ss));
}

TEST(Prefix, ParseMaskContain) {
  auto p = Prefix::Parse("10.1.2.3/16");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), "10.1.2.3/16");
  EXPECT_EQ(p->Masked().String(), "10.1.0.0/16");
  EXPECT_EQ(p->bits(), 16);
  EXPECT_TRUE(p->Contains(mustAddr("10.1.255.255")));
  EXPECT_FALSE(p->Contains(mustAddr("10.2.0.0")));
  EXPECT_FALSE(p->Contains(mustAddr("::ffff:10.1.0.1")));

  struct Case {
    std::string_view prefix, masked, inside, outside;
  };
  const Case cases[] = {
      {"0.0.0.0/0", "0.0.0.0/0", "255.1.2.3", "::1"},
      {"100.64.0.0/10", "100.64.0.0/10", "100.127.1.1", "100.128.0.0"},
      {"192.0.2.77/32", "192.0.2.77/32", "192.0.2.77", "192.0.2.78"},
      {"192.0.2.77/27", "192.0.2.64/27", "192.0.2.95", "192.0.2.96"},
      {"fd7a:115c:a1e0::1/48", "fd7a:115c:a1e0::/48", "fd7a:115c:a1e0:ffff::1", "fd7a:115c:a1e1::"},
      {"2001:db8::ff/121", "2001:db8::80/121", "2001:db8::80", "2001:db8::7f"},
      {"::/0", "::/0", "::ffff:1.2.3.4", "1.2.3.4"},
      {"::1/128", "::1/128", "::1", "::2"},
  };
  for (const auto& c : cases) {
    Prefix q = *Prefix::Parse(c.prefix);
    EXPECT_EQ(q.Masked().String(), c.masked) << c.prefix;
    EXPECT_TRUE(q.Contains(mustAddr(c.inside))) << c.prefix;
    EXPECT_FALSE(q.Contains(mustAddr(c.outside))) << c.prefix;
  }
  for (std::string_view s : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/08",
                             "::/129", "/8", "10.0.0/8", "10.0.0.0/8/8", "fe80::%1/64"}) {
    EXPECT_FALSE(Prefix::Parse(s).has_value()) << s;
  }
  EXPECT_EQ(Prefix::Parse("1").error().message(), "invalid prefix \"1\"");
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/0").has_value());

  EXPECT_EQ(PrefixOf(Addr::V4(192, 168, 7, 9), 24).String(), "192.168.7.0/24");
  EXPECT_FALSE(PrefixOf(Addr::V4(1, 1, 1, 1), 33).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("10.5.0.0/16")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("11.0.0.0/8")));
  EXPECT_FALSE(Prefix::Parse("0.0.0.0/0")->Overlaps(*Prefix::Parse("::/0")));
  EXPECT_TRUE(Prefix::Parse("1.2.3.4/32")->IsSingleIP());
}

}  // namespace
}  // namespace qm::netaddr
