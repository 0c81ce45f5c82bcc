// Queries per second of DazizODE against dnsmasq, both answering the same
// machine names on loopback, measured alike with dnsperf in one run.
//
//   dnsbench [--time SECONDS] [--runs N] [--names N]
//
// DazizODE serves in this process; dnsmasq (Debian's, started here) reads
// the same names from a hosts file. Each run gives each server the same
// dnsperf load (A queries for the names in turn); the last line reads
// "dazizode/dnsmasq queries per second: R", R the ratio of the medians.
// Needs dnsmasq and dnsperf (scripts/setup installs them).
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_storage ss{};
  socklen_t len = AddrPort(Addr::V4(127, 0, 0, 1), 0).ToSockaddr(ss);
  ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return AddrPort::FromSockaddr(ss).port();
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

}  // namespace

int main(int argc, char** argv) {
  int secs = 5, runs = 3, names = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--time") secs = v;
    else if (a == "--runs") runs = v;
    else if (a == "--names") names = v;
    else {
      std::fprintf(stderr, "usage: dnsbench [--time SECONDS] [--runs N] [--names N]\n");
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

  client::dazizODE resolver{logger::Logf()};
  resolver.setRecords("mesh.test", client::Peer{.name = "self", .ipv4 = "100.100.0.1"}, peers, {});
  resolver.setForwarding(std::nullopt, {}, Addr());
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
  return rc;
}
