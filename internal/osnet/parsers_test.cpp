#include "internal/osnet/parsers.h"

#include <gtest/gtest.h>

namespace qm::osnet {
namespace {

using netaddr::Addr;

Addr ip(std::string_view s) { return *Addr::Parse(s); }

constexpr std::string_view kScutil = R"(DNS configuration

resolver #1
  search domain[0] : home.example
  nameserver[0] : 127.0.0.1
  nameserver[1] : 192.168.1.1
  nameserver[2] : 192.168.1.1
  nameserver[3] : 100.100.100.100
  nameserver[4] : fe80::1%en0
  if_index : 6 (en0)
  flags    : Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : local
  options  : mdns
  timeout  : 5
  flags    : Request A records
  order    : 300000

DNS configuration (for scoped queries)

resolver #1
  nameserver[0] : 10.0.0.1
)";

TEST(ScutilDNS, TakesTheDefaultResolversUsableServers) {
  EXPECT_EQ(parseScutilDNS(kScutil), (std::vector<std::string>{"192.168.1.1", "fe80::1%en0"}));
}

TEST(ScutilDNS, SkipsScopedAndUselessBlocks) {
  const struct {
    std::string_view name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // A domain-scoped block first is never used, even though it lists a server.
      {"domain block", "resolver #1\n  domain   : corp.example\n  nameserver[0] : 10.1.1.1\n"
                       "resolver #2\n  nameserver[0] : 10.2.2.2\n",
       {"10.2.2.2"}},
      // A block whose servers were all dropped does not end the search.
      {"all dropped", "resolver #1\n  nameserver[0] : 127.0.0.1\n  nameserver[1] : 100.64.0.7\n"
                      "resolver #2\n  nameserver[0] : 2001:db8::53\n",
       {"2001:db8::53"}},
      {"unparsable", "resolver #1\n  nameserver[0] : not-an-address\n  nameserver[1] : ::1\n", {}},
      {"zone on IPv4", "resolver #1\n  nameserver[0] : 192.0.2.1%en0\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseScutilDNS(c.text), c.want) << c.name;
}

constexpr std::string_view kNetstat = R"(Routing tables

Internet:
Destination        Gateway            Flags        Netif Expire
default            link#22            UCSg         utun3
default            192.168.1.1        UGScg          en0
default            10.0.0.1           UGScIg         en1
127                127.0.0.1          UCS            lo0
192.168.1          link#6             UCS            en0      !
)";

TEST(LsofListen, ReadsFieldOutput) {
  constexpr std::string_view text =
      "p123\r\ncsshd\r\nn*:22\r\n"
      "p456\ncmDNSResponder\nn[::1]:631\nn127.0.0.1:631\nf12\n\n"
      "pbad\nn[fe80::1%lo0]:8080\nnnot-an-address:1\nn10.0.0.1:port\n"
      "p789\nn192.0.2.1:80\n";
  std::vector<rawListen> want = {
      {ip("0.0.0.0"), 22, 123, "sshd"},    {ip("::1"), 631, 456, "mDNSResponder"},
      {ip("127.0.0.1"), 631, 456, "mDNSResponder"}, {ip("fe80::1"), 8080, 0, ""},
      // A new process clears the command until its own "c" line.
      {ip("192.0.2.1"), 80, 789, ""},
  };
  EXPECT_EQ(parseLsofListen(text), want);
}

TEST(DefaultRoute, PassesOverTunnelInterfaces) {
  using Parser = std::optional<DefaultRoute> (*)(std::string_view, std::string_view);
  const Parser netstat = parseNetstatDefault, iproute = parseIPRouteDefault;
  const struct {
    std::string_view name;
    Parser parse;
    std::string_view text;
    std::string_view own;
    std::optional<DefaultRoute> want;
  } cases[] = {
      {"netstat: utun first", netstat, kNetstat, "utun3", DefaultRoute{"192.168.1.1", "en0"}},
      // Our own device is skipped whatever it is called.
      {"netstat: own device", netstat, kNetstat, "en0", DefaultRoute{"10.0.0.1", "en1"}},
      {"netstat: link entry", netstat, "default link#6 UCSg en0\n", "utun4", DefaultRoute{"", "en0"}},
      {"netstat: only tunnels", netstat, "default link#22 UCSg utun3\ndefault link#23 UCSg utun7\n", "utun4",
       std::nullopt},
      {"netstat: short line", netstat, "default 192.168.1.1 UGS\n", "utun4", std::nullopt},
      {"netstat: no default", netstat, "127 127.0.0.1 UCS lo0\n", "utun4", std::nullopt},
      {"ip: via", iproute, "default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.2 metric 100 \n", "qm0",
       DefaultRoute{"192.0.2.1", "eth0"}},
      {"ip: own device", iproute, "default dev qm0 scope link\ndefault via 10.0.0.1 dev wlan0\n", "qm0",
       DefaultRoute{"10.0.0.1", "wlan0"}},
      {"ip: link entry", iproute, "default dev ppp0 scope link\n", "qm0", DefaultRoute{"", "ppp0"}},
      {"ip: no default", iproute, "10.0.0.0/8 dev eth0\n", "qm0", std::nullopt},
      {"ip: empty", iproute, "", "qm0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text, c.own), c.want) << c.name;
}

TEST(SSListen, ReadsAddressesAndFirstProcess) {
  constexpr std::string_view text =
      "LISTEN 0      128          0.0.0.0:22        0.0.0.0:*    "
      "users:((\"sshd\",pid=812,fd=3),(\"sshd\",pid=900,fd=3))\n"
      "LISTEN 0      4096   127.0.0.53%lo:53        0.0.0.0:*    users:((\"systemd-resolve\",pid=611,fd=14))\n"
      "LISTEN 0      128             [::]:22           [::]:*    users:((\"sshd\",pid=812,fd=4))\n"
      "LISTEN 0      511                *:80              *:*\n"
      "LISTEN 0      5    [fe80::1]%eth0:7000           [::]:*    users:((\"my server\",pid=77,fd=5))\n"
      "garbage line\n";
  std::vector<rawListen> want = {
      {ip("0.0.0.0"), 22, 812, "sshd"},   {ip("127.0.0.53"), 53, 611, "systemd-resolve"},
      {ip("::"), 22, 812, "sshd"},        {ip("0.0.0.0"), 80, 0, ""},
      {ip("fe80::1"), 7000, 77, "my server"},
  };
  EXPECT_EQ(parseSSListen(text), want);
}

}  // namespace
}  // namespace qm::osnet
