#include "internal/lockdown/ruleset.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

#include <string>
#include <vector>

#include "testing/netns/netns.h"

namespace qm::lockdown {
namespace {

std::vector<std::string> texts(const std::vector<Port>& ports) {
  std::vector<std::string> r;
  for (const Port& p : ports) r.push_back(p.String());
  return r;
}

bool hasLine(const std::string& text, const std::string& want) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    line.erase(0, line.find_first_not_of('\t'));
    if (line == want) return true;
    pos = nl + 1;
  }
  return false;
}

TEST(ParseAllowTest, Forms) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {{"25", "8443/TCP", "53/udp"}, {"25/tcp", "8443/tcp", "53/udp"}},
      {{"25, 8443/TCP, 53/udp, 25"}, {"25/tcp", "8443/tcp", "53/udp"}},  // one argument, commas
      {{"25, 25/tcp"}, {"25/tcp"}},
      {{"53/udp", "53/tcp", "1", "65535/udp"}, {"1/tcp", "53/tcp", "53/udp", "65535/udp"}},
      {{" 22 ,, ", "", "  "}, {"22/tcp"}},  // blanks and empty items skipped
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseAllow(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(texts(*got), c.want) << fmt::format("{}", fmt::join(c.in, "|"));
  }
}

TEST(ParseAllowTest, BadItemsNamed) {
  struct Case {
    std::vector<std::string> in;
    std::string item;
  };
  std::vector<Case> cases = {
      {{"0"}, "0"},         {{"65536"}, "65536"},     {{"25/sctp"}, "25/sctp"}, {{"25/"}, "25/"},
      {{"SSH"}, "ssh"},     {{"22, +23"}, "+23"},     {{"-1"}, "-1"},           {{"/tcp"}, "/tcp"},
      {{"2 2"}, "2 2"},     {{"99999999999"}, "99999999999"}, {{"22/tcp/x"}, "22/tcp/x"},
      {{"80", "x\n"}, "x"},  // trimmed before it is named
  };
  for (const Case& c : cases) {
    auto got = ParseAllow(c.in);
    ASSERT_FALSE(got) << c.item;
    EXPECT_EQ(got.error().message(), "--allow \"" + c.item + "\": write ports like 25, 8443/tcp or 53/udp");
  }
}

TEST(ConfigTest, AllowedAndOpenList) {
  Config cfg{.ListenPort = 41642, .Web = true, .Allow = {{53, "udp"}, {41642, "udp"}, {443, "tcp"}}};
  EXPECT_EQ(cfg.OpenList(), (std::vector<std::string>{"80/tcp", "443/tcp", "53/udp", "41642/udp", "62201/udp"}));
  EXPECT_TRUE(cfg.Allowed(41642, "udp"));
  EXPECT_TRUE(cfg.Allowed(62201, "udp"));  // the knocks
  EXPECT_FALSE(cfg.Allowed(62201, "tcp"));
  EXPECT_TRUE(cfg.Allowed(53, "udp"));
  EXPECT_FALSE(cfg.Allowed(53, "tcp"));
  EXPECT_TRUE(cfg.Allowed(80, "tcp"));
  EXPECT_FALSE(cfg.Allowed(41642, "tcp"));
  EXPECT_FALSE(cfg.Allowed(22, "tcp"));  // SSH only through the emergency sets

  Config plain{.ListenPort = 41642, .Allow = {{53, "udp"}}};
  EXPECT_EQ(plain.OpenList(), (std::vector<std::string>{"53/udp", "41642/udp", "62201/udp"}));
  EXPECT_EQ(Config{}.OpenList(), (std::vector<std::string>{"62201/udp"}));
  EXPECT_TRUE(plain.Allowed(41642, "udp"));
  EXPECT_EQ(portSet({22}), "{ 22 }");
  EXPECT_EQ(portSet({80, 443}), "{ 80, 443 }");
}

const std::string kFixedHead =
    "table inet quillmere_lockdown\n"
    "delete table inet quillmere_lockdown\n"
    "table inet quillmere_lockdown {\n"
    "\tset emergency4 {\n\t\ttype ipv4_addr\n\t\tflags timeout\n\t}\n"
    "\tset emergency6 {\n\t\ttype ipv6_addr\n\t\tflags timeout\n\t}\n"
    "\tchain input {\n"
    "\t\ttype filter hook input priority filter; policy drop;\n"
    "\t\tiif \"lo\" accept\n"
    "\t\tct state invalid drop\n";

// The ping limit comes before the connection state.
const std::string kPingEstablished =
    "\t\tip protocol icmp icmp type echo-request limit rate 5/second accept\n"
    "\t\tip protocol icmp icmp type echo-request drop\n"
    "\t\tmeta l4proto ipv6-icmp icmpv6 type echo-request limit rate 5/second accept\n"
    "\t\tmeta l4proto ipv6-icmp icmpv6 type echo-request drop\n"
    "\t\tct state established,related accept\n";

const std::string kIcmpDhcp =
    "\t\tip protocol icmp icmp type { destination-unreachable, time-exceeded, parameter-problem } accept\n"
    "\t\tmeta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
    "parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-query, "
    "mld-listener-report, mld-listener-done, mld2-listener-report } accept\n"
    "\t\tudp sport 67 udp dport 68 accept\n"
    "\t\tip6 saddr fe80::/10 udp sport 547 udp dport 546 accept\n";

// The configs every ruleset test walks, and the whole text of the first
// two, so that the order, the tabs and the optional lines are all pinned.
struct RulesetCase {
  std::string name;
  Config cfg;
  std::string want;  // empty: checked line by line below
};

std::vector<RulesetCase> rulesetCases() {
  return {
      {"web, default iface",
       Config{.ListenPort = 41642, .Web = true, .SSHPorts = {22}},
       kFixedHead + "\t\tiifname \"quillmere0\" accept\n" + kPingEstablished + "\t\tudp dport 41642 accept\n" + "\t\tudp dport 62201 accept\n" + kIcmpDhcp +
           "\t\ttcp dport { 80, 443 } accept\n"
           "\t\tip saddr @emergency4 tcp dport { 22 } accept\n"
           "\t\tip6 saddr @emergency6 tcp dport { 22 } accept\n"
           "\t}\n"
           "\tchain forward {\n"
           "\t\ttype filter hook forward priority filter - 1; policy accept;\n"
           "\t\tct state new ct status dnat iifname != \"quillmere0\" meta l4proto tcp ct original proto-dst != "
           "{ 80, 443 } drop\n"
           "\t\tct state new ct status dnat iifname != \"quillmere0\" meta l4proto udp drop\n"
           "\t\tct state new ct status dnat iifname != \"quillmere0\" meta l4proto sctp drop\n"
           "\t}\n"
           "}\n"},
      {"nothing open, no ssh ports, no listen port",
       Config{.Iface = "qm1"},
       kFixedHead + "\t\tiifname \"qm1\" accept\n" + kPingEstablished + "\t\tudp dport 62201 accept\n" + kIcmpDhcp +
           "\t\tip saddr @emergency4 tcp dport { 22 } accept\n"
           "\t\tip6 saddr @emergency6 tcp dport { 22 } accept\n"
           "\t}\n"
           "\tchain forward {\n"
           "\t\ttype filter hook forward priority filter - 1; policy accept;\n"
           "\t\tct state new ct status dnat iifname != \"qm1\" meta l4proto tcp drop\n"
           "\t\tct state new ct status dnat iifname != \"qm1\" meta l4proto udp drop\n"
           "\t\tct state new ct status dnat iifname != \"qm1\" meta l4proto sctp drop\n"
           "\t}\n"
           "}\n"},
      {"bridges, both protocols, several ssh ports",
       Config{.Iface = "quillmere0",
              .ListenPort = 41642,
              .Web = false,
              .Allow = {{25, "tcp"}, {8443, "tcp"}, {53, "udp"}, {51820, "udp"}},
              .SSHPorts = {22, 2222},
              .Bridges = {"docker0", "br-1a2b3c4d5e6f", "virbr0"}},
       {}},
  };
}

TEST(RulesetTest, WholeText) {
  for (const RulesetCase& c : rulesetCases()) {
    if (c.want.empty()) continue;
    auto got = Ruleset(c.cfg);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(RulesetTest, BridgesAndBothProtocols) {
  auto got = Ruleset(rulesetCases()[2].cfg);
  ASSERT_TRUE(got) << got.error().message();
  const std::string prefix =
      "ct state new ct status dnat iifname != \"quillmere0\" iifname != \"docker0\" iifname != "
      "\"br-1a2b3c4d5e6f\" iifname != \"virbr0\"";
  for (const std::string& want : {
           std::string("iifname \"docker0\" accept"),
           std::string("iifname \"br-1a2b3c4d5e6f\" accept"),
           std::string("iifname \"virbr0\" accept"),
           std::string("tcp dport { 25, 8443 } accept"),
           std::string("udp dport { 53, 51820 } accept"),
           std::string("ip saddr @emergency4 tcp dport { 22, 2222 } accept"),
           std::string("ip6 saddr @emergency6 tcp dport { 22, 2222 } accept"),
           prefix + " meta l4proto tcp ct original proto-dst != { 25, 8443 } drop",
           prefix + " meta l4proto udp ct original proto-dst != { 53, 51820 } drop",
           prefix + " meta l4proto sctp drop",
       }) {
    EXPECT_TRUE(hasLine(*got, want)) << want << "\n" << *got;
  }
  // Bridges come right after the mesh interface, in list order.
  EXPECT_LT(got->find("\"quillmere0\" accept"), got->find("\"docker0\" accept"));
  EXPECT_LT(got->find("\"docker0\" accept"), got->find("\"br-1a2b3c4d5e6f\" accept"));
}

// Names and numbers that would add a rule, or change what one matches, if
// they reached the text as they are.
TEST(RulesetTest, RefusesWhatCouldAddARule) {
  std::vector<std::pair<std::string, Config>> bad = {
      {"quote in iface", Config{.Iface = "x\" accept\n"}},
      {"quote in bridge", Config{.Bridges = {"br\" accept #"}}},
      {"newline in bridge", Config{.Bridges = {"br0\naccept"}}},
      {"backslash", Config{.Iface = "qm\\"}},
      {"wildcard", Config{.Bridges = {"veth*"}}},
      {"blank", Config{.Bridges = {"a b"}}},
      {"too long", Config{.Bridges = {"abcdefghijklmnop"}}},
      {"empty bridge", Config{.Bridges = {""}}},
      {"dot", Config{.Bridges = {"."}}},
      {"listen port", Config{.ListenPort = 70000}},
      {"allow port", Config{.Allow = {{0, "tcp"}}}},
      {"ssh port", Config{.SSHPorts = {22, -1}}},
  };
  for (const auto& [name, cfg] : bad) {
    auto got = Ruleset(cfg);
    EXPECT_FALSE(got) << name << ":\n" << (got ? *got : "");
  }
  // Names with characters the kernel allows and the ruleset can carry.
  for (std::string ok : {"eth0", "br-0a1b2c3d4e5f", "veth1a2b@x", "wg_0.1", "abcdefghijklmno"}) {
    EXPECT_TRUE(ValidIfaceName(ok)) << ok;
  }
}

// nftables itself accepts every text the generator writes (checked, not
// loaded), and loading one into a namespace makes the table and its sets.
TEST(RulesetTest, NftAcceptsInNamespace) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-lockdown");
  if (auto r = lab.Add("fw"); !r) GTEST_SKIP() << "cannot make a network namespace: " << r.error().message();
  for (const RulesetCase& c : rulesetCases()) {
    auto text = Ruleset(c.cfg);
    ASSERT_TRUE(text) << c.name;
    auto r = lab.Exec("fw", {"nft", "-c", "-f", "-"}, *text);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message()) << "\n" << *text;
  }
  // Loaded twice: the first two lines make a reload replace the table.
  auto text = Ruleset(rulesetCases()[2].cfg);
  ASSERT_TRUE(text);
  for (int i = 0; i < 2; i++) {
    auto r = lab.Exec("fw", {"nft", "-f", "-"}, *text);
    ASSERT_TRUE(r) << "load " << i << ": " << r.error().message();
  }
  auto list = lab.Exec("fw", {"nft", "list", "table", "inet", "quillmere_lockdown"});
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_NE(list->find("set emergency4"), std::string::npos) << *list;
  EXPECT_NE(list->find("policy drop"), std::string::npos) << *list;
}

// Echo requests that share one ICMP id are one flow to conntrack: the rate
// limit must hold for them all the same.
TEST(RulesetTest, PingLimitHoldsForOneFlow) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "nft"}}); !why.empty()) GTEST_SKIP() << why;
  netnstest::Lab lab("qmt-ping");
  ASSERT_TRUE(lab.Star("hub", {"fw", "far"}, "10.97"));
  auto text = Ruleset(Config{.Iface = "qm0", .ListenPort = 41642});
  ASSERT_TRUE(text);
  auto loaded = lab.Exec("fw", {"nft", "-f", "-"}, *text);
  ASSERT_TRUE(loaded) << loaded.error().message();

  constexpr int kSent = 60;
  constexpr std::uint16_t kID = 0x5151;
  int answered = 0;
  ASSERT_TRUE(lab.Run("far", [&] {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.97.1.2", &to.sin_addr);
    for (int seq = 0; seq < kSent; seq++) {
      std::array<std::uint8_t, 8> req = {8, 0, 0, 0, kID >> 8, kID & 0xff, static_cast<std::uint8_t>(seq >> 8),
                                         static_cast<std::uint8_t>(seq)};
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < req.size(); i += 2) sum += (req[i] << 8) | req[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      req[2] = static_cast<std::uint8_t>(~sum >> 8);
      req[3] = static_cast<std::uint8_t>(~sum);
      ASSERT_EQ(::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(req.size()));
    }
    // Every answer there is arrives well within a second of the last request.
    std::array<std::uint8_t, 1500> buf{};
    for (;;) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 1000) != 1) break;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 28) continue;
      std::size_t ihl = (buf[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint8_t* icmp = buf.data() + ihl;
      if (icmp[0] == 0 && ((icmp[4] << 8) | icmp[5]) == kID) answered++;
    }
    ::close(fd);
  }));
  // 5 a second with nftables' burst of 5: a handful, not all 60.
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 15);
}

}  // namespace
}  // namespace qm::lockdown
