// Queries per second of DazizODE against dnsmasq, both answering the same
// machine names on loopback, measured alike with dnsperf in one run; and
// how long machine names take while an upstream that never answers gets a
// steady stream of outside names.
//
//   dnsbench [--time SECONDS] [--runs N] [--names N]
//   dnsbench --serve ADDRESS [--names N]
//
// DazizODE serves in this process with the hooks the engine installs: the
// application connector's learning hook (one application domain, looked up
// through the nameservers DazizODE forwards to, as on Linux), the names
// that hook takes, and the wait for routes. Its one upstream is a socket of
// this process that never answers. dnsmasq (Debian's, started here) reads
// the same names from a hosts file. Each run gives each server the same
// dnsperf load (A queries for the names in turn). Then one client sends 520
// outside names at once and 200 a second after that, while another asks
// for machine names one after the other; the line "mesh names p99 under a
// dead upstream: N ms" gives the 99th percentile of their answer times (an
// unanswered query counts as 1000 ms). The last line reads
// "dazizode/dnsmasq queries per second: R", R the ratio of the medians.
// Needs dnsmasq and dnsperf (scripts/setup installs them).
//
// --serve runs only DazizODE, so set up, on port 53 of ADDRESS until
// interrupted (bench/dns/netns-attack attacks it from a namespace).
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/client/dns/dazizode.h"
#include "internal/command/command.h"
#include "internal/files/tempdir.h"

namespace {

using namespace qm;
using netaddr::Addr;
using netaddr::AddrPort;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAppDomain = "apps.example";

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(Addr::V4(127, 0, 0, 1), 0).ToSockaddr(ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return AddrPort::FromSockaddr(ss).port();
}

// A UDP socket on addr, port chosen by the kernel, and its address.
std::pair<int, AddrPort> udpSocket(Addr addr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(addr, 0).ToSockaddr(ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return {fd, AddrPort::FromSockaddr(ss)};
}

// dnsperf's "Queries per second:" figure, or 0.
double qps(const std::string& out) {
  auto at = out.find("Queries per second:");
  if (at == std::string::npos) return 0;
  return std::strtod(out.c_str() + at + 19, nullptr);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Asks until the server answers (it may still be starting).
bool ready(command::Runner& run, std::uint16_t port) {
  for (int i = 0; i < 50; ++i) {
    auto out = run.Run(task::Context(), {"dig", "+short", "+time=1", "+tries=1", "-p", std::to_string(port),
                                         "@127.0.0.1", "host0.mesh.test"});
    if (out && out->out.starts_with("100.64.")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The hooks as the engine installs them on Linux: the connector takes the
// names under its application domain and looks them up through the
// nameservers DazizODE forwards to; routes to what it finds are in place at
// once.
void installHooks(client::dazizODE& r) {
  auto takes = [](const std::string& name) {
    return name == kAppDomain || (name.size() > kAppDomain.size() && name.ends_with(kAppDomain) &&
                                  name[name.size() - kAppDomain.size() - 1] == '.');
  };
  r.setHooks(
      [&r, takes](const task::Context& ctx, const std::string& name) {
        if (!takes(name)) return std::pair<std::vector<Addr>, bool>{{}, false};
        auto found = r.lookupUpstream(ctx, name);
        return std::pair<std::vector<Addr>, bool>{found ? *found : std::vector<Addr>{}, true};
      },
      [](const std::vector<Addr>&) {}, takes);
}

// The p99 of machine-name answer times (ms) while another client floods the
// dead upstream: 520 outside names at once, then 200 a second.
double meshP99UnderDeadUpstream(AddrPort server, int names, int samples, int& lost) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    auto [fd, unused] = udpSocket(Addr::V4(127, 0, 0, 1));
    sockaddr_storage ss{};
    socklen_t len = server.ToSockaddr(ss);
    auto send = [&](int i) {
      auto q = client::buildQuery(static_cast<std::uint16_t>(i), fmt::format("n{}.outside.example", i), client::kTypeA);
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    };
    int i = 0;
    for (; i < 520; ++i) send(i);
    while (!stop.load()) {
      send(i++);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the burst is in

  auto [fd, unused] = udpSocket(Addr::V4(127, 0, 0, 2));
  sockaddr_storage ss{};
  socklen_t len = server.ToSockaddr(ss);
  std::vector<double> ms;
  std::vector<std::uint8_t> buf(1500);
  lost = 0;
  for (int i = 0; i < samples; ++i) {
    auto id = static_cast<std::uint16_t>(i);
    auto q = client::buildQuery(id, fmt::format("host{}.mesh.test", i % names), client::kTypeA);
    auto t0 = Clock::now();
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    bool answered = false;
    for (;;) {
      auto left = std::chrono::milliseconds(1000) - (Clock::now() - t0);
      pollfd p{fd, POLLIN, 0};
      if (left <= Clock::duration::zero() ||
          ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) != 1) {
        break;
      }
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n >= 2 && buf[0] == (id >> 8) && buf[1] == (id & 0xff)) {
        answered = true;
        break;
      }
    }
    ms.push_back(answered ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : 1000.0);
    if (!answered) ++lost;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  stop = true;
  flood.join();
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

}  // namespace

int main(int argc, char** argv) {
  int secs = 5, runs = 3, names = 200;
  std::string serveAt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--time") secs = v;
    else if (a == "--runs") runs = v;
    else if (a == "--names") names = v;
    else if (a == "--serve") serveAt = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: dnsbench [--time SECONDS] [--runs N] [--names N] [--serve ADDRESS]\n");
      return 2;
    }
  }
  names = std::clamp(names, 1, 60000);
  files::TempDir dir;
  std::vector<client::Peer> peers;
  std::ofstream hosts(dir / "hosts"), queries(dir / "queries");
  for (int i = 0; i < names; ++i) {
    Addr a = Addr::FromUint32(Addr::V4(100, 64, 0, 1).Uint32() + static_cast<std::uint32_t>(i));
    std::string name = fmt::format("host{}", i);
    peers.push_back(client::Peer{.name = name, .ipv4 = fmt::format("{}", a)});
    hosts << fmt::format("{} {}.mesh.test\n", a, name);
    queries << name << ".mesh.test A\n";
  }
  hosts.close();
  queries.close();

  // The one upstream reads queries and never answers.
  auto [dead, deadAt] = udpSocket(Addr::V4(127, 0, 0, 1));
  client::dazizODE resolver{logger::Logf()};
  resolver.setRecords("mesh.test", client::Peer{.name = "self", .ipv4 = "100.100.0.1"}, peers, {});
  resolver.setForwarding(std::nullopt, {deadAt.String()}, Addr());
  installHooks(resolver);

  if (!serveAt.empty()) {
    auto at = Addr::Parse(serveAt);
    if (!at) {
      std::fprintf(stderr, "dnsbench: %s\n", at.error().what());
      return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [ctx, cancel] = task::WithCancel(task::Context());
    std::thread server([&, ctx = ctx] {
      if (auto r = resolver.serve(ctx, *at, client::kDNSPort); !r) std::fprintf(stderr, "dazizode: %s\n", r.error().what());
    });
    std::printf("serving on %s port 53\n", serveAt.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
    server.join();
    ::close(dead);
    return 0;
  }

  std::uint16_t ours = freePort();
  auto [ctx, cancel] = task::WithCancel(task::Context());
  std::thread server([&, ctx = ctx] {
    if (auto r = resolver.serve(ctx, Addr::V4(127, 0, 0, 1), ours); !r) {
      std::fprintf(stderr, "dazizode: %s\n", r.error().what());
    }
  });

  std::uint16_t theirs = freePort();
  passwd* pw = ::getpwuid(::geteuid());
  std::vector<std::string> dm = {"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
                                 "--listen-address=127.0.0.1", "--bind-interfaces", fmt::format("--port={}", theirs),
                                 "--addn-hosts=" + (dir / "hosts"), "--pid-file=", "--log-facility=/dev/null",
                                 fmt::format("--user={}", pw ? pw->pw_name : "root")};
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& s : dm) args.push_back(s.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }

  command::ExecRunner run;
  int rc = 0;
  if (!ready(run, ours) || !ready(run, theirs)) {
    std::fprintf(stderr, "dnsbench: a server does not answer\n");
    rc = 1;
  } else {
    std::vector<double> a, b;
    for (int r = 0; r < runs; ++r) {
      for (auto [port, into, label] : {std::tuple{ours, &a, "dazizode"}, std::tuple{theirs, &b, "dnsmasq"}}) {
        auto out = run.Run(task::Context(), {"dnsperf", "-s", "127.0.0.1", "-p", std::to_string(port), "-d",
                                             dir / "queries", "-l", std::to_string(secs), "-q", "200"});
        double v = out ? qps(out->out) : 0;
        into->push_back(v);
        std::printf("run %d %s: %.0f queries per second\n", r + 1, label, v);
        std::fflush(stdout);
      }
    }
    int lost = 0;
    double p99 = meshP99UnderDeadUpstream(AddrPort(Addr::V4(127, 0, 0, 1), ours), names, 2000, lost);
    std::printf("mesh names unanswered under a dead upstream: %d of 2000\n", lost);
    std::printf("mesh names p99 under a dead upstream: %.2f ms\n", p99);
    double ma = median(a), mb = median(b);
    std::printf("dazizode median: %.0f queries per second\ndnsmasq median: %.0f queries per second\n", ma, mb);
    std::printf("dazizode/dnsmasq queries per second: %.2f\n", mb > 0 ? ma / mb : 0.0);
  }
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  cancel();
  server.join();
  ::close(dead);
  return rc;
}
