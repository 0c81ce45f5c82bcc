// heartbeat: the CPU of the transport's heartbeat with N silent peers, each
// with one address on 127.0.0.1 where nothing listens and no relay, so
// that every address is pinged every 5 s, against a bare loop in one run:
// the same pings (a 12-byte random transaction id, sealed with AES-256-GCM
// under a context keyed once per peer, 79 bytes) from one OpenSSL random
// call per pass, sent with sendmmsg to the same addresses, 1024 per call.
//
//   heartbeat [--peers N] [--seconds S] [--endpoints one|none]
//
// --endpoints none gives the peers no address: nothing is pinged, and what
// is left is the heartbeat's walk over the peers.
// Needs root: it runs in a network namespace of its own, so that its
// datagrams reach nothing. The heartbeat task's CPU is its thread's
// (ms-heartbeat) run time from the scheduler; the bare loop runs once per
// 5 s on the main thread meanwhile, so load on the machine falls on both
// alike. The last line reads "heartbeat/bare: R", R the heartbeat's CPU per
// 5 s over the bare loop's per pass.
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/disco/disco.h"
#include "internal/magicsock/magicsock.h"

namespace {

constexpr int kFirstPort = 20000;

bool ownNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Run time in ns of this process's thread named `name`, from its schedstat.
long long threadRunNs(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  long long ns = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(dir + "/schedstat");
    st >> ns;
    break;
  }
  closedir(d);
  return ns;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The bare pings: contexts keyed once, random bytes drawn once per pass.
struct Bare {
  std::vector<EVP_CIPHER_CTX*> ctx;
  std::vector<sockaddr_in> to;
  int fd = -1;
  std::array<std::uint8_t, 32> sender{};

  explicit Bare(int n) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    for (int i = 0; i < n; i++) {
      std::uint8_t key[32];
      RAND_bytes(key, sizeof key);
      ctx.push_back(EVP_CIPHER_CTX_new());
      EVP_EncryptInit_ex2(ctx.back(), c, key, nullptr, nullptr);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(kFirstPort + i));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.push_back(a);
    }
    EVP_CIPHER_free(c);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
  }
  ~Bare() {
    for (auto* c : ctx) EVP_CIPHER_CTX_free(c);
    if (fd >= 0) close(fd);
  }
  void pass() {
    std::size_t n = ctx.size();
    std::vector<std::uint8_t> rnd(24 * n);
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    std::vector<std::array<std::uint8_t, 79>> pkts(n);
    for (std::size_t i = 0; i < n; i++) {
      auto& p = pkts[i];
      std::memcpy(p.data(), qm::disco::kMagic.data(), 6);
      std::memcpy(p.data() + 6, sender.data(), 32);
      std::memcpy(p.data() + 38, &rnd[24 * i], 12);
      p[50] = qm::disco::kPing;
      std::memcpy(p.data() + 51, &rnd[24 * i + 12], 12);
      int len = 0;
      EVP_EncryptInit_ex2(ctx[i], nullptr, nullptr, p.data() + 38, nullptr);
      EVP_EncryptUpdate(ctx[i], nullptr, &len, p.data(), 50);
      EVP_EncryptUpdate(ctx[i], p.data() + 50, &len, p.data() + 50, 13);
      EVP_EncryptFinal_ex(ctx[i], p.data() + 63, &len);
      EVP_CIPHER_CTX_ctrl(ctx[i], EVP_CTRL_GCM_GET_TAG, 16, p.data() + 63);
    }
    std::vector<mmsghdr> msgs(1024);
    std::vector<iovec> iov(1024);
    for (std::size_t at = 0; at < n;) {
      std::size_t k = std::min<std::size_t>(1024, n - at);
      for (std::size_t i = 0; i < k; i++) {
        iov[i] = {pkts[at + i].data(), pkts[at + i].size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &to[at + i];
        msgs[i].msg_hdr.msg_namelen = sizeof to[at + i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int r = sendmmsg(fd, msgs.data(), static_cast<unsigned>(k), 0);
      at += r > 0 ? static_cast<std::size_t>(r) : 1;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  qm::cli::FlagSet flags("heartbeat");
  auto* peersFlag = flags.Int("peers", 10000, "silent peers");
  auto* secondsFlag = flags.Int("seconds", 30, "seconds measured");
  auto* endpointsFlag = flags.String("endpoints", "one", "one address per peer, or none");
  if (auto r = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !r) return qm::cli::ExitStatus(r);
  int n = static_cast<int>(*peersFlag);
  int seconds = static_cast<int>(*secondsFlag);
  bool addressed = *endpointsFlag == "one";
  if (n < 1 || n > 40000 || seconds < 5 || (!addressed && *endpointsFlag != "none")) {
    std::fputs("usage: heartbeat [--peers 1..40000] [--seconds >=5] [--endpoints one|none]\n", stderr);
    return 2;
  }
  if (!ownNetwork()) {
    std::fputs("heartbeat: needs root (a network namespace of its own)\n", stderr);
    return 1;
  }

  auto own = qm::disco::GenerateKey();
  if (!own) return 1;
  qm::magicsock::Options o;
  o.DiscoKey = *own;
  o.NodeKey.bytes.fill(0xff);  // the larger key: never the side that punches
  auto conn = qm::magicsock::Conn::New(o);
  if (!conn) {
    std::fprintf(stderr, "heartbeat: %s\n", conn.error().message().c_str());
    return 1;
  }
  std::vector<qm::magicsock::PeerConfig> peers;
  for (int i = 0; i < n; i++) {
    auto k = qm::disco::GenerateKey();
    if (!k) return 1;
    qm::magicsock::PeerConfig pc;
    pc.key.bytes.fill(0);
    std::memcpy(pc.key.bytes.data(), &i, sizeof i);
    pc.discoKey = k->Public();
    if (addressed) pc.endpoints = {qm::netaddr::AddrPort(qm::netaddr::Addr::V4(127, 0, 0, 1), static_cast<std::uint16_t>(kFirstPort + i))};
    peers.push_back(std::move(pc));
  }
  (*conn)->SetPeers(peers);
  Bare bare(n);

  // The first pass pings everything at once; measuring starts after it.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long long hb0 = threadRunNs("ms-heartbeat");
  auto t0 = std::chrono::steady_clock::now();
  std::vector<double> barePass;
  for (int s = 0; s < seconds; s += 5) {
    double c0 = threadCPU();
    bare.pass();
    barePass.push_back(threadCPU() - c0);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(std::min(s + 5, seconds)));
  }
  long long hb1 = threadRunNs("ms-heartbeat");
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (void)(*conn)->Close();
  if (hb0 < 0 || hb1 < 0) {
    std::fputs("heartbeat: no ms-heartbeat thread\n", stderr);
    return 1;
  }
  std::sort(barePass.begin(), barePass.end());
  double bareMs = barePass[barePass.size() / 2] * 1e3;
  double hbCPU = static_cast<double>(hb1 - hb0) / 1e9;
  double hbPer5 = hbCPU / wall * 5 * 1e3;
  std::printf("peers=%d endpoints=%s seconds=%.0f\n", n, addressed ? "one" : "none", wall);
  std::printf("heartbeat: %.2f%% of a core, %.1f ms per 5 s (%.2f us per ping)\n", 100 * hbCPU / wall, hbPer5,
              hbPer5 * 1e3 / n);
  std::printf("bare: %.1f ms per pass (%.2f us per ping, median of %zu)\n", bareMs, bareMs * 1e3 / n, barePass.size());
  std::printf("heartbeat/bare: %.2f\n", hbPer5 / bareMs);
  return 0;
}
