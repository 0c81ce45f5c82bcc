// Our device against wireguard-go in two network namespaces joined by a veth
// pair: handshakes started from either side, ping and TCP through the tunnel,
// and a rekey while traffic flows. Needs root, wireguard-go, wg and iperf3.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;

struct Result {
  int status = -1;
  std::string out;
};

Result run(const std::string& cmd) {
  Result r;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool have(const char* tool) { return run(fmt::format("command -v {}", tool)).status == 0; }

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    for (const char* t : {"ip", "wg", "wireguard-go", "iperf3", "ping"}) {
      if (!have(t)) GTEST_SKIP() << t << " is not installed";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::string id = std::to_string(::getpid() % 100000);
    ns1_ = "qmwgi" + id + "a";
    ns2_ = "qmwgi" + id + "b";
    ours_ = "qmwo" + id;
    theirs_ = "qmwg" + id;
    tmp_ = ::testing::TempDir() + "wg-interop-" + id;
    sh("mkdir -p " + tmp_);
    sh(fmt::format("ip netns add {0} && ip netns add {1} && ip link add {0}v type veth peer name {1}v && "
                   "ip link set {0}v netns {0} && ip link set {1}v netns {1} && "
                   "ip -n {0} addr add 198.51.100.1/24 dev {0}v && ip -n {1} addr add 198.51.100.2/24 dev {1}v && "
                   "ip -n {0} link set {0}v up && ip -n {1} link set {1}v up && "
                   "ip -n {0} link set lo up && ip -n {1} link set lo up",
                   ns1_, ns2_));
  }

  void TearDown() override {
    stopDevices();
    if (!ns1_.empty()) run(fmt::format("ip netns del {}; ip netns del {}; rm -rf {}", ns1_, ns2_, tmp_));
  }

  void sh(const std::string& cmd) {
    auto r = run(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
  }

  // Starts our device (rekeying after `rekey` seconds when set) and
  // wireguard-go, keys them and sets the tunnel addresses 10.99.0.1 and
  // 10.99.0.2. Only the initiating side is told where the other one is.
  void startDevices(int rekey, bool weInitiate) {
    std::string tmp = tmp_;
    std::string args = rekey > 0 ? fmt::format(" --rekey-after {}", rekey) : "";
    sh(fmt::format("ip netns exec {} {}{} {} >{}/wgdev.log 2>&1 & echo $! >{}/wgdev.pid", ns1_, QM_WGDEV, args, ours_,
                   tmp, tmp));
    sh(fmt::format("ip netns exec {} env LOG_LEVEL=error wireguard-go -f {} >{}/wggo.log 2>&1 & echo $! >{}/wggo.pid",
                   ns2_, theirs_, tmp, tmp));
    running_ = true;
    for (auto name : {ours_, theirs_}) {
      std::string sock = "/var/run/wireguard/" + name + ".sock";
      EXPECT_TRUE(qm::testwait::Eventually([&] { return ::access(sock.c_str(), F_OK) == 0; }, 10s));
      ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << name << " did not come up";
    }
    std::string k1 = run("wg genkey").out, k2 = run("wg genkey").out;
    k1.pop_back();
    k2.pop_back();
    std::string p1 = run("echo " + k1 + " | wg pubkey").out, p2 = run("echo " + k2 + " | wg pubkey").out;
    p1.pop_back();
    p2.pop_back();
    ourKey_ = p1;
    sh(fmt::format("bash -c 'ip netns exec {} wg set {} private-key <(echo {}) listen-port 51820 peer {} allowed-ips "
                   "10.99.0.2/32 {}'",
                   ns1_, ours_, k1, p2, weInitiate ? "endpoint 198.51.100.2:51821" : ""));
    sh(fmt::format("bash -c 'ip netns exec {} wg set {} private-key <(echo {}) listen-port 51821 peer {} allowed-ips "
                   "10.99.0.1/32 {}'",
                   ns2_, theirs_, k2, p1, weInitiate ? "" : "endpoint 198.51.100.1:51820"));
    sh(fmt::format("ip -n {0} addr add 10.99.0.1/24 dev {1} && ip -n {0} link set {1} up && "
                   "ip -n {2} addr add 10.99.0.2/24 dev {3} && ip -n {2} link set {3} up",
                   ns1_, ours_, ns2_, theirs_));
  }

  void stopDevices() {
    if (!running_) return;
    std::string tmp = tmp_;
    run(fmt::format("kill $(cat {0}/wgdev.pid) $(cat {0}/wggo.pid)", tmp));
    for (auto name : {ours_, theirs_}) {
      std::string sock = "/var/run/wireguard/" + name + ".sock";
      (void)qm::testwait::Eventually([&] { return ::access(sock.c_str(), F_OK) != 0; }, 10s);
    }
    running_ = false;
  }

  // The latest handshake time wireguard-go reports for our device, in Unix
  // seconds (0 when none).
  long theirLatestHandshake() {
    auto r = run(fmt::format("ip netns exec {} wg show {} latest-handshakes", ns2_, theirs_));
    auto tab = r.out.find('\t');
    return tab == std::string::npos ? 0 : std::atol(r.out.c_str() + tab + 1);
  }

  void expectTCP(const std::string& ns, const std::string& server) {
    std::string srvNs = ns == ns1_ ? ns2_ : ns1_;
    sh(fmt::format("ip netns exec {} timeout 20 iperf3 -s -1 -p 5299 >/dev/null 2>&1 &", srvNs));
    ASSERT_TRUE(qm::testwait::Eventually(
        [&] { return !run(fmt::format("ip netns exec {} ss -Hltn 'sport = :5299'", srvNs)).out.empty(); }, 10s))
        << "iperf3 did not listen";
    sh(fmt::format("ip netns exec {} iperf3 -c {} -p 5299 -t 1 -f m", ns, server));
  }

  std::string ns1_, ns2_, ours_, theirs_, ourKey_, tmp_;
  bool running_ = false;
};

TEST_F(Interop, WeInitiateCarryTrafficAndRekey) {
  ASSERT_NO_FATAL_FAILURE(startDevices(3, true));
  sh(fmt::format("ip netns exec {} ping -c 3 -i 0.2 -W 2 10.99.0.2", ns1_));
  long first = theirLatestHandshake();
  EXPECT_GT(first, 0) << "wireguard-go saw no handshake from us";
  ASSERT_NO_FATAL_FAILURE(expectTCP(ns1_, "10.99.0.2"));
  ASSERT_NO_FATAL_FAILURE(expectTCP(ns2_, "10.99.0.1"));

  // Our side starts a new handshake 3 s into the session; traffic goes on
  // without loss across the change of keys.
  auto r = run(fmt::format("ip netns exec {} ping -c 30 -i 0.2 -W 1 10.99.0.2", ns1_));
  EXPECT_NE(r.out.find(" 0% packet loss"), std::string::npos) << r.out;
  EXPECT_GT(theirLatestHandshake(), first) << "no rekey";
}

TEST_F(Interop, TheyInitiate) {
  ASSERT_NO_FATAL_FAILURE(startDevices(0, false));
  sh(fmt::format("ip netns exec {} ping -c 3 -i 0.2 -W 2 10.99.0.1", ns2_));
  EXPECT_GT(theirLatestHandshake(), 0);
  // wg reads our device's state over its configuration socket.
  auto show = run(fmt::format("ip netns exec {} wg show {} dump", ns1_, ours_));
  ASSERT_EQ(show.status, 0) << show.out;
  EXPECT_NE(show.out.find("198.51.100.2:51821"), std::string::npos) << "our device did not learn their endpoint:\n"
                                                                     << show.out;
  ASSERT_NO_FATAL_FAILURE(expectTCP(ns2_, "10.99.0.1"));
}

}  // namespace
