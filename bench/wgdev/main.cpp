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
#include <vector>

#include "internal/cli/flags.h"
#include "internal/logger/logger.h"
#include "internal/tun/tun.h"
#include "internal/wg/device.h"

int main(int argc, char** argv) {
  qm::cli::FlagSet flags("wgdev");
  flags.SetUsage([] {
    std::fputs("usage: wgdev [--mtu N] [--config FILE] [--uapi-dir DIR] [--rekey-after SECONDS] [--verbose] NAME\n",
               stderr);
  });
  auto* mtuFlag = flags.Int("mtu", 1420, "tunnel MTU");
  auto* configFlag = flags.String("config", "", "file of \"set\" lines applied before the device comes up");
  auto* uapiDirFlag = flags.String("uapi-dir", "/var/run/wireguard", "folder of the configuration socket");
  auto* rekeyFlag = flags.Int("rekey-after", 0, "seconds after which a session is rekeyed (0: the standard time)");
  auto* verboseFlag = flags.Bool("verbose", false, "log every packet drop");
  if (auto r = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !r) return qm::cli::ExitStatus(r);
  std::string name = flags.Arg(0);
  int mtu = static_cast<int>(*mtuFlag);
  std::string config = *configFlag, uapiDir = *uapiDirFlag;
  long rekeyAfter = static_cast<long>(*rekeyFlag);
  bool verbose = *verboseFlag;
  if (name.empty() || flags.Args().size() > 1 || mtu < 576) {
    flags.Usage();
    return 2;
  }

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
