#include "internal/client/engine/configonly.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/command/command.h"
#include "internal/files/tempdir.h"
#include "internal/wgkey/wgkey.h"
#include "testing/netns/netns.h"

namespace qm::client {
namespace {

using netaddr::Prefix;
namespace fs = std::filesystem;

Prefix pfx(std::string_view s) { return *Prefix::Parse(s); }

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An applier that counts what it is asked to do, on top of the real
// config-only one.
class countingApplier final : public applier {
 public:
  explicit countingApplier(std::string dir) : real_(std::move(dir)) {}
  errors::Expected<void> Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                               const std::vector<Prefix>& routes) override {
    applies.push_back(iface);
    lastRoutes = routes;
    lastStripped = stripped;
    if (fail) return errors::Fail("disk full");
    return real_.Apply(iface, full, stripped, routes);
  }
  std::string Describe(const std::string& iface) override { return real_.Describe(iface); }
  errors::Expected<void> Down(const std::string& iface) override {
    downs.push_back(iface);
    return real_.Down(iface);
  }
  std::vector<std::string> applies, downs;
  std::vector<Prefix> lastRoutes;
  std::string lastStripped;
  bool fail = false;

 private:
  configOnlyApplier real_;
};

struct Sample {
  wgkey::KeyPair self = *wgkey::Generate();
  std::string k1 = wgkey::Generate()->publicKey.Base64(), k2 = wgkey::Generate()->publicKey.Base64(), k3 = wgkey::Generate()->publicKey.Base64();

  State state(std::string iface = "quillmere0") const {
    State st;
    st.interface = std::move(iface);
    st.listenPort = 41642;
    st.privateKey = self.privateKey;
    st.publicKey = self.publicKey;
    return st;
  }
  mapResponse map() const {
    mapResponse m;
    m.self.ipv4 = "100.64.0.7";
    m.peers = {
        // A public endpoint first, one on this machine's LAN second.
        {.name = "laptop", .nodeKey = k1, .ipv4 = "100.64.0.8", .endpoints = {"203.0.113.5:41642", "192.168.1.30:41642"}},
        // Nothing that parses.
        {.name = "phone", .nodeKey = k2, .ipv4 = "100.64.0.9", .endpoints = {"nowhere"}},
        // Outside the mesh range, and a bad key: both left out.
        {.name = "stray", .nodeKey = k3, .ipv4 = "10.1.2.3"},
        {.name = "broken", .nodeKey = "not-a-key", .ipv4 = "100.64.0.10"},
    };
    return m;
  }
};

std::vector<Prefix> lan() { return {pfx("192.168.1.20/24")}; }

TEST(BuildConfig, PeersEndpointsAndOwnAddress) {
  Sample s;
  auto cfg = buildConfig(lan(), s.state(), s.map());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->address, pfx("100.64.0.7/32"));
  EXPECT_EQ(cfg->listenPort, 41642);
  ASSERT_EQ(cfg->peers.size(), 2u);
  EXPECT_EQ(cfg->peers[0].name, "laptop");
  EXPECT_EQ(cfg->peers[0].endpoint, "192.168.1.30:41642");
  EXPECT_EQ(cfg->peers[0].allowedIPs, std::vector<Prefix>{pfx("100.64.0.8/32")});
  EXPECT_EQ(cfg->peers[0].persistentKeepalive, 25);
  EXPECT_EQ(cfg->peers[1].endpoint, "");
  EXPECT_EQ(peerRoutes(*cfg), (std::vector<Prefix>{pfx("100.64.0.8/32"), pfx("100.64.0.9/32")}));

  mapResponse bad = s.map();
  bad.self.ipv4 = "";
  auto r = buildConfig(lan(), s.state(), bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("own address \"\": ")) << r.error().message();
}

TEST(BestEndpoint, Choice) {
  const struct {
    std::vector<std::string> eps;
    std::string want;
  } cases[] = {
      {{"203.0.113.5:1", "192.168.1.30:2"}, "192.168.1.30:2"},
      {{"junk", "203.0.113.5:1", "198.51.100.1:3"}, "203.0.113.5:1"},
      {{"junk"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bestEndpoint(c.eps, lan()), c.want) << ::testing::PrintToString(c.eps);
}

TEST(SystemTunnel, WritesTheFileOnceAndRemovesTheOldOne) {
  files::TempDir dir;
  Sample s;
  std::ofstream(dir / "corvale0.conf") << "old";
  auto a = std::make_shared<countingApplier>(dir.path());
  logger::Recorder log;
  systemTunnel t(a, log.logf(), "wg7", lan);

  ASSERT_TRUE(t.apply(s.state("wg7"), s.map()));
  ASSERT_TRUE(t.apply(s.state("wg7"), s.map()));
  EXPECT_EQ(a->applies, std::vector<std::string>{"wg7"}) << "the same map is written once";
  EXPECT_EQ(a->downs, std::vector<std::string>{"corvale0"});
  EXPECT_FALSE(fs::exists(dir / "corvale0.conf"));
  std::string text = readFile(dir / "wg7.conf");
  EXPECT_NE(text.find("Address = 100.64.0.7/32"), std::string::npos) << text;
  EXPECT_NE(text.find("Endpoint = 192.168.1.30:41642"), std::string::npos) << text;
  EXPECT_EQ(text.find("10.1.2.3"), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat((dir / "wg7.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a->lastRoutes, (std::vector<Prefix>{pfx("100.64.0.8/32"), pfx("100.64.0.9/32")}));

  // A changed map is written again; a failed write is tried again with the
  // next map.
  mapResponse m = s.map();
  m.peers.pop_back();
  m.peers.erase(m.peers.begin());
  a->fail = true;
  EXPECT_FALSE(t.apply(s.state("wg7"), m));
  a->fail = false;
  ASSERT_TRUE(t.apply(s.state("wg7"), m));
  EXPECT_EQ(a->applies.size(), 3u);
  EXPECT_EQ(a->downs.size(), 1u) << "the old name is cleaned up only before the first write";

  // close: only the final one takes the file away, the one it wrote.
  t.close(closeMode::Keep);
  EXPECT_TRUE(fs::exists(dir / "wg7.conf"));
  t.close(closeMode::Final);
  EXPECT_FALSE(fs::exists(dir / "wg7.conf"));
  EXPECT_TRUE(log.Lines().empty()) << ::testing::PrintToString(log.Lines());
}

TEST(SystemTunnel, AppliersAndEmptyReports) {
  files::TempDir dir;
  configOnlyApplier c(dir.path());
  EXPECT_TRUE(c.Down("nothing-here")) << "a missing file is no error";
  EXPECT_EQ(c.Describe("quillmere0"), "config only: writing " + (dir / "quillmere0.conf") + " (tunnel not touched)");

  unsupportedApplier u;
  Sample s;
  logger::Recorder log;
  systemTunnel t(std::make_shared<unsupportedApplier>(), log.logf(), "quillmere0", lan);
  auto r = t.apply(s.state(), s.map());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "applying the tunnel is not supported on darwin yet; use --config-only");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"remove old tunnel corvale0: applying the tunnel is not supported on "
                                                  "darwin yet; use --config-only"});
  EXPECT_EQ(t.describe("quillmere0"), "unsupported on darwin");

  EXPECT_FALSE(t.changed()->TryReceive());
  EXPECT_TRUE(t.conns().empty());
  EXPECT_FALSE(t.relayStatus());
  EXPECT_FALSE(t.listening());
  EXPECT_EQ(t.endpoints(s.state()), std::optional<std::vector<std::string>>({"192.168.1.20:41642"}));
}

// The file written for a sample map is what `wg setconf` takes once the
// lines that only wg-quick knows are stripped.
TEST(SystemTunnel, FileIsAcceptedByWgSetconf) {
  if (auto why = netnstest::Unavailable({.programs = {"ip", "wg", "wg-quick", "wireguard-go"}, .tun = true});
      !why.empty()) {
    GTEST_SKIP() << why;
  }

  files::TempDir dir;
  Sample s;
  systemTunnel t(std::make_shared<configOnlyApplier>(dir.path()), logger::Logf(), "quillmere0", lan);
  ASSERT_TRUE(t.apply(s.state(), s.map()));

  netnstest::Lab lab("qmt-cfg");
  ASSERT_TRUE(lab.Add("wg"));
  const std::string ifname = "wgc" + std::to_string(::getpid() % 1000000);
  auto dev = lab.WireGuardGo("wg", ifname);
  ASSERT_TRUE(dev) << dev.error().message();
  auto stripped = command::ExecRunner().Run({}, {"wg-quick", "strip", dir / "quillmere0.conf"});
  ASSERT_TRUE(stripped) << stripped.error().message();
  std::ofstream(dir / "stripped.conf") << stripped->out;
  auto set = lab.Exec("wg", {"wg", "setconf", ifname, dir / "stripped.conf"});
  ASSERT_TRUE(set) << set.error().message() << "\n" << readFile(dir / "quillmere0.conf");
  auto got = lab.Exec("wg", {"wg", "show", ifname, "dump"});
  ASSERT_TRUE(got) << got.error().message();
  const std::string& dump = *got;
  EXPECT_NE(dump.find(s.self.publicKey.Base64() + "\t41642\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find(s.k1 + "\t(none)\t192.168.1.30:41642\t100.64.0.8/32\t"), std::string::npos) << dump;
  EXPECT_NE(dump.find(s.k2 + "\t(none)\t(none)\t100.64.0.9/32\t"), std::string::npos) << dump;
}

}  // namespace
}  // namespace qm::client
