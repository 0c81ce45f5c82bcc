// wgdev: the userspace WireGuard device on a Linux TUN interface with the
// plain UDP transport, for interoperability tests and throughput benchmarks.
//
//   wgdev [--mtu N] [--config FILE] [--uapi-dir DIR] [--rekey-after SECONDS] [--verbose] NAME
//
// Serves the configuration protocol on DIR/NAME.sock (default
// /var/run/wireguard), so that `wg` configures and shows it; FILE holds "set"
// lines (key=value) applied before the device comes up. Runs until SIGINT or
// SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/logger/logger.h"
#include "internal/tun/tun.h"
#include "internal/wg/device.h"

namespace {

int usage() {
  std::fputs("usage: wgdev [--mtu N] [--config FILE] [--uapi-dir DIR] [--rekey-after SECONDS] [--verbose] NAME\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, config, uapiDir = "/var/run/wireguard";
  int mtu = 1420;
  long rekeyAfter = 0;
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mtu") {
      mtu = std::atoi(value().c_str());
    } else if (a == "--config") {
      config = value();
    } else if (a == "--uapi-dir") {
      uapiDir = value();
    } else if (a == "--rekey-after") {
      rekeyAfter = std::atol(value().c_str());
    } else if (a == "--verbose") {
      verbose = true;
    } else if (!a.empty() && a[0] != '-' && name.empty()) {
      name = a;
    } else {
      return usage();
    }
  }
  if (name.empty() || mtu < 576) return usage();

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto logf = qm::logger::Stderr(qm::logger::Stamp::TimeOfDay);
  auto tun = qm::tun::CreateLinux(name, mtu);
  if (!tun) {
    logf("wgdev: {}", tun.error());
    return 1;
  }
  std::string ifname = (*tun)->Name().value_or(name);
  qm::wg::Logger log{verbose ? logf.Prefixed("wireguard: ") : qm::logger::Logf(), logf.Prefixed("wireguard: ")};
  qm::wg::Options opts;
  if (rekeyAfter > 0) opts.rekeyAfterTime = std::chrono::seconds(rekeyAfter);
  qm::wg::Device dev(std::shared_ptr<qm::tun::Device>(std::move(*tun)), qm::wg::NewUDPBind(), log, opts);

  if (!config.empty()) {
    std::ifstream in(config);
    if (!in) {
      logf("wgdev: cannot read {}", config);
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (auto r = dev.IpcSet(text.str()); !r) {
      logf("wgdev: {}: {}", config, r.error());
      return 1;
    }
  }
  if (auto r = dev.Up(); !r) {
    logf("wgdev: {}", r.error());
    return 1;
  }
  auto uapi = qm::wg::ServeUAPI(dev, ifname, uapiDir);
  if (!uapi) {
    logf("wgdev: {}", uapi.error());
    return 1;
  }
  std::printf("%s\n", ifname.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  uapi->reset();
  dev.Close();
  return 0;
}
