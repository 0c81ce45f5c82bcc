#include "internal/wgconf/wgconf.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/wgkey/wgkey.h"

extern char** environ;

namespace qm::wgconf {
namespace {

netaddr::Prefix pfx(std::string_view s) { return *netaddr::Prefix::Parse(s); }

const std::string kPriv = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kPeerA = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
const std::string kPeerB = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";
const std::string kPeerC = "gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=";

std::vector<Peer> samplePeers() {
  return {
      {"laptop", kPeerA, {pfx("100.64.0.8/32")}, "192.0.2.1:41641", 25},
      {"build\nserver", kPeerB, {pfx("100.64.0.9/32"), pfx("10.1.0.0/16")}, "", 0},
      {"", kPeerC, {}, "", -5},
  };
}

TEST(Wgconf, SampleMap) {
  const std::string peers =
      "\n"
      "# laptop\n"
      "[Peer]\n"
      "PublicKey = " + kPeerA + "\n"
      "AllowedIPs = 100.64.0.8/32\n"
      "Endpoint = 192.0.2.1:41641\n"
      "PersistentKeepalive = 25\n"
      "\n"
      "# build server\n"
      "[Peer]\n"
      "PublicKey = " + kPeerB + "\n"
      "AllowedIPs = 100.64.0.9/32, 10.1.0.0/16\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " + kPeerC + "\n";
  EXPECT_EQ(Full(kPriv, pfx("100.64.0.7/32"), 41641, samplePeers()),
            "# Managed by corvale. Changes are overwritten.\n"
            "[Interface]\n"
            "PrivateKey = " + kPriv + "\n"
            "Address = 100.64.0.7/32\n"
            "ListenPort = 41641\n" + peers);
  EXPECT_EQ(Stripped(kPriv, pfx("100.64.0.7/32"), 41641, samplePeers()),
            "[Interface]\n"
            "PrivateKey = " + kPriv + "\n"
            "ListenPort = 41641\n" + peers);
}

TEST(Wgconf, InterfaceOnly) {
  struct Case {
    std::optional<netaddr::Prefix> address;
    int port;
    std::string full, stripped;
  };
  const std::string head = "# Managed by corvale. Changes are overwritten.\n[Interface]\nPrivateKey = k\n";
  const Case cases[] = {
      {std::nullopt, 0, head, "[Interface]\nPrivateKey = k\n"},
      {std::nullopt, -1, head, "[Interface]\nPrivateKey = k\n"},
      {std::nullopt, 1, head + "ListenPort = 1\n", "[Interface]\nPrivateKey = k\nListenPort = 1\n"},
      {pfx("fd7a::7/128"), 0, head + "Address = fd7a::7/128\n", "[Interface]\nPrivateKey = k\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Full("k", c.address, c.port, {}), c.full);
    EXPECT_EQ(Stripped("k", c.address, c.port, {}), c.stripped);
  }
}

TEST(Wgconf, LineBreaksInValuesStayOnTheirLine) {
  std::vector<Peer> peers = {{"a\r\nb", "key\nPostUp = touch /tmp/x", {}, "192.0.2.1:1\nPostUp = rm -rf /", 0}};
  std::string text = Stripped("priv\n[Peer]", std::nullopt, 0, peers);
  EXPECT_EQ(text,
            "[Interface]\n"
            "PrivateKey = priv [Peer]\n"
            "\n"
            "# a  b\n"
            "[Peer]\n"
            "PublicKey = key PostUp = touch /tmp/x\n"
            "Endpoint = 192.0.2.1:1 PostUp = rm -rf /\n");
}

// Runs a shell command and returns its standard output, or nullopt when it
// fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return pclose(f) == 0 ? std::optional(out) : std::nullopt;
}

// The stripped text must be accepted by `wg setconf` on a live userspace
// interface inside a network namespace of its own.
TEST(Wgconf, WgSetconfAcceptsStripped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"ip", "wg", "wireguard-go"}) {
    if (!run(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "no /dev/net/tun";

  const std::string ns = "qmt-wgconf-" + std::to_string(getpid());
  const std::string ifname = "wgq" + std::to_string(getpid() % 1000000);
  ASSERT_TRUE(run("ip netns add " + ns));
  struct Cleanup {
    std::string ns;
    pid_t pid = -1;
    std::filesystem::path file;
    ~Cleanup() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
      std::error_code ec;
      std::filesystem::remove(file, ec);
      run("ip netns del " + ns);
    }
  } cleanup{ns, -1, {}};

  std::vector<std::string> args = {"ip", "netns", "exec", ns, "wireguard-go", "-f", ifname};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&cleanup.pid, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(rc, 0);

  // The userspace device is ready once its control socket exists.
  const std::filesystem::path sock = "/var/run/wireguard/" + ifname + ".sock";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(waitpid(cleanup.pid, nullptr, WNOHANG), 0) << "wireguard-go exited";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(sock));

  wgkey::KeyPair self = *wgkey::Generate();
  std::vector<Peer> peers = samplePeers();
  for (auto& p : peers) p.publicKey = wgkey::Generate()->publicKey;
  cleanup.file = std::filesystem::temp_directory_path() / ("qmt-wgconf-" + std::to_string(getpid()) + ".conf");
  {
    std::ofstream f(cleanup.file);
    f << Stripped(self.privateKey, pfx("100.64.0.7/32"), 41641, peers);
  }
  ASSERT_TRUE(run("ip netns exec " + ns + " wg setconf " + ifname + " " + cleanup.file.string()));
  auto dump = run("ip netns exec " + ns + " wg show " + ifname + " dump");
  ASSERT_TRUE(dump);
  // Interface line: private, public, port, fwmark; then one line per peer:
  // key, preshared, endpoint, allowed ips, handshake, rx, tx, keepalive.
  EXPECT_NE(dump->find(self.publicKey + "\t41641\t"), std::string::npos) << *dump;
  EXPECT_NE(dump->find(peers[0].publicKey + "\t(none)\t192.0.2.1:41641\t100.64.0.8/32\t"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("\t25\n"), std::string::npos) << *dump;
  EXPECT_NE(dump->find(peers[1].publicKey + "\t(none)\t(none)\t100.64.0.9/32,10.1.0.0/16\t"), std::string::npos)
      << *dump;
  EXPECT_NE(dump->find(peers[2].publicKey + "\t(none)\t(none)\t(none)\t"), std::string::npos) << *dump;
}

}  // namespace
}  // namespace qm::wgconf
