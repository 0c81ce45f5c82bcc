// mapscale: how the packet engine copes with a large network map. For each
// peer count it builds an engine, applies a map of that many peers (each
// with its mesh address and one endpoint), applies it a second time (as
// every later map does), then plays the map loop's watcher for a while
// (the connection report every 2 s) and measures the CPU the process used.
// With --settle S the watcher first runs S seconds unmeasured for the idle
// figure (their CPU is printed as "settle"): handshakes to peers that never
// answer are retried for 90 s before they give up, so that the idle figure
// after --settle 120 is the lasting one.
//
//   mapscale [--peers 1000,10000] [--idle SECONDS] [--settle SECONDS] [--netns] [--no-path]
//
// With --netns (as root) the engine runs in a named network namespace of its own
// with a real TUN device and the system's `ip`, so that the route changes
// cost what they cost; without it, the commands go to a recording runner.
// The WireGuard device runs over an in-memory transport whose peers never
// answer.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/cli/flags.h"
#include "internal/client/engine/engine.h"
#include "internal/command/command.h"
#include "internal/tun/memory.h"
#include "internal/wg/membind.h"
#include "internal/wgkey/wgkey.h"

namespace {

using namespace qm;
using netaddr::Addr;
using netaddr::AddrPort;
using Clock = std::chrono::steady_clock;

// Every peer's endpoint resolves to one address on the memory network where
// nobody listens: handshakes go nowhere, as with peers that are away. With
// noPath the transport has no way to any of them (no address, no relay),
// as the mesh transport reports for peers it knows no path to.
class nowhereBind final : public wg::Bind {
 public:
  struct endpoint final : wg::AddrEndpoint {
    using wg::AddrEndpoint::AddrEndpoint;
    bool reachable = true;
    bool Reachable() const override { return reachable; }
  };
  nowhereBind(std::shared_ptr<wg::MemBind> inner, bool noPath) : inner_(std::move(inner)), noPath_(noPath) {}
  errors::Expected<Opened> Open(std::uint16_t port) override { return inner_->Open(port); }
  errors::Expected<void> Close() override { return inner_->Close(); }
  errors::Expected<void> SetMark(std::uint32_t m) override { return inner_->SetMark(m); }
  errors::Expected<void> Send(std::span<const std::span<const std::uint8_t>> bufs, const wg::EndpointPtr& ep) override {
    return inner_->Send(bufs, ep);
  }
  errors::Expected<wg::EndpointPtr> ParseEndpoint(std::string_view) override {
    auto e = std::make_shared<endpoint>(*netaddr::AddrPort::Parse("192.0.2.1:9"));
    e->reachable = !noPath_;
    return wg::EndpointPtr(std::move(e));
  }
  std::size_t BatchSize() const override { return inner_->BatchSize(); }

 private:
  std::shared_ptr<wg::MemBind> inner_;
  bool noPath_;
};

class memTransport final : public client::transport {
 public:
  memTransport(const std::shared_ptr<wg::MemNetwork>& net, bool noPath)
      : bind_(std::make_shared<nowhereBind>(net->NewBind(*Addr::Parse("10.0.0.1")), noPath)) {}
  std::shared_ptr<wg::Bind> Bind() override { return bind_; }
  task::Signal& EndpointsChanged() override { return changed_; }
  std::vector<AddrPort> Endpoints() override { return {}; }
  void SetSTUNServers(const std::vector<std::string>&) override {}
  void SetIPv6(bool) override {}
  magicsock::Mapping PortMapping() override { return {}; }
  void SetPeers(const std::vector<magicsock::PeerConfig>& p) override {
    status_.clear();
    for (const auto& c : p) status_.push_back({c.key, magicsock::PathKind::none, {}, {}, {}});
  }
  std::vector<magicsock::PeerStatus> PeerStatus() override { return status_; }
  void SetRelay(const std::string&, const std::string&) override {}
  magicsock::RelayState RelayStatus() override { return {}; }
  bool RelayUDP() override { return false; }
  void Close() override {}

 private:
  std::shared_ptr<nowhereBind> bind_;
  task::Signal changed_;
  std::vector<magicsock::PeerStatus> status_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

client::mapResponse mapOf(std::size_t n, const wgkey::KeyPair& self) {
  client::mapResponse m;
  m.self.name = "self";
  m.self.nodeKey = self.publicKey.Base64();
  m.self.ipv4 = "100.64.0.1";
  m.peers.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    std::uint32_t host = static_cast<std::uint32_t>(i + 2);
    client::Peer p;
    p.name = "peer" + std::to_string(i);
    p.nodeKey = wgkey::Generate()->publicKey.Base64();
    p.ipv4 = fmt::format("100.{}.{}.{}", 64 + (host >> 16), (host >> 8) & 0xff, host & 0xff);
    p.endpoints = {fmt::format("198.{}.{}.{}:41641", 18 + (host >> 16), (host >> 8) & 0xff, host & 0xff)};
    p.online = true;
    m.peers.push_back(std::move(p));
  }
  return m;
}

int runOne(std::size_t n, int idleSeconds, int settleSeconds, bool netns, bool noPath, int round) {
  auto logf = logger::Stderr(logger::Stamp::TimeOfDay);
  auto net = std::make_shared<wg::MemNetwork>();
  wgkey::KeyPair self = *wgkey::Generate();
  client::State st;
  st.interface = fmt::format("mapscale{}", round);
  st.privateKey = self.privateKey;
  st.publicKey = self.publicKey;

  client::engineConfig cfg;
  std::shared_ptr<command::FakeRunner> fake;
  if (netns) {
    cfg.runner = std::make_shared<command::ExecRunner>();
  } else {
    fake = std::make_shared<command::FakeRunner>();
    cfg.runner = fake;
  }
  cfg.net = std::make_shared<osnet::Linux>(*cfg.runner, osnet::LinuxOptions{.allowHostChanges = !netns});
  cfg.createTUN = [netns](const std::string& name, int mtu) -> errors::Expected<std::shared_ptr<tun::Device>> {
    if (!netns) return std::shared_ptr<tun::Device>(std::make_shared<tun::Memory>(name, mtu));
    auto d = tun::CreateLinux(name, mtu);
    if (!d) return std::unexpected(d.error());
    return std::shared_ptr<tun::Device>(std::move(*d));
  };
  cfg.newTransport = [net, noPath](magicsock::Options) -> errors::Expected<std::unique_ptr<client::transport>> {
    return std::unique_ptr<client::transport>(std::make_unique<memTransport>(net, noPath));
  };
  cfg.localNetworks = [] { return std::vector<netaddr::Prefix>{}; };

  auto eng = client::newEngine("/nonexistent", *disco::GenerateKey(), logger::Logf(), st, cfg);
  if (!eng) {
    logf("mapscale: {}", eng.error());
    return 1;
  }
  client::mapResponse m = mapOf(n, self);

  auto t0 = Clock::now();
  double c0 = processCPU();
  if (auto r = (*eng)->apply(st, m); !r) {
    logf("mapscale: apply: {}", r.error());
    return 1;
  }
  double firstWall = seconds(Clock::now() - t0), firstCPU = processCPU() - c0;
  t0 = Clock::now();
  if (auto r = (*eng)->apply(st, m); !r) {
    logf("mapscale: apply again: {}", r.error());
    return 1;
  }
  double againWall = seconds(Clock::now() - t0);

  // The watcher's pass every 2 s: the connection report and the status texts.
  double connsMax = 0;
  std::size_t conns = 0;
  auto watch = [&](int secs) {
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(secs)) {
      auto pass = Clock::now();
      conns = (*eng)->conns().size();
      (void)(*eng)->routingProblem();
      (void)(*eng)->relayStatus();
      connsMax = std::max(connsMax, seconds(Clock::now() - pass));
      std::this_thread::sleep_until(pass + std::chrono::seconds(2));
    }
    return seconds(Clock::now() - start);
  };
  std::string settle;
  if (settleSeconds > 0) {
    double s0 = processCPU();
    double wall = watch(settleSeconds);
    settle = fmt::format("settle: process cpu {:.1f}% over {:.0f}s ", 100 * (processCPU() - s0) / wall, wall);
  }
  double p0 = processCPU(), l0 = threadCPU();
  double idleWall = watch(idleSeconds);
  double loopCPU = threadCPU() - l0, allCPU = processCPU() - p0;
  std::printf("%speers=%zu apply=%.2fs (cpu %.2fs) apply-again=%.2fs conns=%zu conns-pass-max=%.3fs "
              "%sidle: loop cpu %.1f%% process cpu %.1f%% over %.0fs\n",
              noPath ? "no-path " : "", n, firstWall, firstCPU, againWall, conns, connsMax, settle.c_str(), 100 * loopCPU / idleWall,
              100 * allCPU / idleWall, idleWall);
  std::fflush(stdout);
  (*eng)->close(client::closeMode::Keep);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  cli::FlagSet flags("mapscale");
  auto* peersFlag = flags.String("peers", "1000,10000", "comma-separated peer counts");
  auto* idleFlag = flags.Int("idle", 10, "seconds of idle loop measured after each apply");
  auto* settleFlag = flags.Int("settle", 0, "seconds of idle loop before the measured ones");
  auto* netnsFlag = flags.Bool("netns", false, "run in a network namespace of its own with real routes (root)");
  auto* noPathFlag = flags.Bool("no-path", false, "the transport has no way to any peer (no handshakes go out)");
  if (auto r = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !r) return cli::ExitStatus(r);
  bool netns = *netnsFlag;
  command::ExecRunner run;
  std::string nsName = fmt::format("mapscale-{}", getpid());
  if (netns) {
    // A named namespace, entered before any thread starts: the Linux layer
    // changes routes only inside one that it can recognise.
    if (auto r = run.Run(task::Context(), {"ip", "netns", "add", nsName}); !r) {
      std::fprintf(stderr, "mapscale: %s\n", r.error().message().c_str());
      return 1;
    }
    int fd = open(("/run/netns/" + nsName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::perror("mapscale: enter the namespace");
      (void)run.Run(task::Context(), {"ip", "netns", "del", nsName});
      return 1;
    }
    close(fd);
    (void)run.Run(task::Context(), {"ip", "link", "set", "lo", "up"});
  }
  std::vector<std::size_t> counts;
  std::string list = *peersFlag;
  for (std::size_t pos = 0; pos <= list.size();) {
    auto comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    if (comma > pos) counts.push_back(std::stoul(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  int round = 0, rc = 0;
  for (std::size_t n : counts) {
    if ((rc = runOne(n, static_cast<int>(*idleFlag), static_cast<int>(*settleFlag), netns, *noPathFlag, round++)) != 0) break;
  }
  if (netns) (void)run.Run(task::Context(), {"ip", "netns", "del", nsName});
  return rc;
}
