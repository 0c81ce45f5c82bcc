#include "testing/upnpgw/upnpgw.h"
#include "testing/wait/wait.h"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qm::upnpgwtest {

namespace {

constexpr const char* kRules = R"(
table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// The version byte (the first of the UDP payload) of answers from the
// NAT-PMP port becomes 2 where it is 0.
constexpr const char* kPCPOnlyRules = R"(
table ip pcponly {
  chain out {
    type filter hook output priority 0; policy accept;
    udp sport 5351 @th,64,8 0 @th,64,8 set 2 udp checksum set 0
  }
}
)";

errors::Expected<void> nft(netnstest::Lab& lab, const std::string& ns, const std::string& rules) {
  auto r = lab.Exec(ns, {"nft", "-f", "-"}, rules);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

errors::Expected<void> Prepare(netnstest::Lab& lab, const std::string& ns) {
  if (auto r = lab.Exec(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}); !r) return std::unexpected(r.error());
  return nft(lab, ns, kRules);
}

errors::Expected<pid_t> Start(netnstest::Lab& lab, const std::string& ns, const std::string& dir, Services on,
                              const std::string& inside) {
  namespace fs = std::filesystem;
  std::string conf = dir + "/miniupnpd.conf", pidFile = dir + "/miniupnpd.pid";
  fs::remove(pidFile);
  std::ofstream(conf) << fmt::format(
      "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=0\nipv6_disable=yes\n"
      "enable_natpmp={}\nenable_upnp={}\nsecure_mode=yes\nsystem_uptime=yes\n"
      "uuid=8f3a2c10-5d1e-4b7a-9c2e-2b1f6a0d4e77\n"
      "{}allow 1024-65535 {} 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
      on.pmp ? "yes" : "no", on.upnp ? "yes" : "no",
      on.friendlyName.empty() ? "" : "friendly_name=" + on.friendlyName + "\n", inside);
  auto pid = lab.Start(ns, {kProgram, "-d", "-f", conf, "-P", pidFile});
  if (!pid) return pid;
  // It writes its pid file once its sockets are open.
  bool ended = false;
  (void)testwait::Eventually([&] { return fs::exists(pidFile) || (ended = !lab.Running(*pid)); },
                             std::chrono::seconds(5));
  if (ended && !fs::exists(pidFile)) return errors::Fail("miniupnpd ended at start");
  if (!fs::exists(pidFile)) return errors::Fail("miniupnpd did not start within 5s");
  // The pid file comes before the sockets: wait until the ports a client
  // asks first are open (NAT-PMP and PCP on 5351, SSDP on 1900, and the
  // description's HTTP listener), so that a first request is not lost.
  auto bound = [&](std::vector<std::string> ss) {
    auto r = lab.Exec(ns, std::move(ss));
    return r && r->find_first_not_of(" \t\r\n") != std::string::npos;
  };
  bool ready = netnstest::Eventually([&] {
    if (!lab.Running(*pid)) return true;
    return (!on.pmp || bound({"ss", "-H", "-lun", "sport = :5351"})) &&
           (!on.upnp || (bound({"ss", "-H", "-lun", "sport = :1900"}) && bound({"ss", "-H", "-ltn"})));
  });
  if (!lab.Running(*pid)) return errors::Fail("miniupnpd ended at start");
  if (!ready) return errors::Fail("miniupnpd did not open its ports within 30s");
  return pid;
}

errors::Expected<void> SpeakOnlyPCP(netnstest::Lab& lab, const std::string& ns) { return nft(lab, ns, kPCPOnlyRules); }

errors::Expected<void> SpeakNATPMP(netnstest::Lab& lab, const std::string& ns) {
  auto r = lab.Exec(ns, {"nft", "delete", "table", "ip", "pcponly"});
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Forwardings(netnstest::Lab& lab, const std::string& ns) {
  auto r = lab.Exec(ns, {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"});
  return r ? *r : r.error().message();
}

}  // namespace qm::upnpgwtest
