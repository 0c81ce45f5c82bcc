#include "internal/client/engine/configonly.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/client/engine/engine_parts.h"
#include "internal/client/engine/listening.h"
#include "internal/client/records/addrplan.h"
#include "internal/task/mutex.h"
#include "internal/text/text.h"
#include "internal/wgkey/wgkey.h"

namespace qm::client {

using netaddr::Addr;
using netaddr::AddrPort;
using netaddr::Prefix;

namespace {

constexpr std::string_view kUnsupported = "applying the tunnel is not supported on darwin yet; use --config-only";

}  // namespace

std::string configOnlyApplier::path(const std::string& iface) const { return joinPath(dir_, iface + ".conf"); }

errors::Expected<void> configOnlyApplier::Apply(const std::string& iface, const std::string& full, const std::string&,
                                                const std::vector<Prefix>&) {
  return writeFileAtomic(path(iface), full);
}

std::string configOnlyApplier::Describe(const std::string& iface) {
  return "config only: writing " + path(iface) + " (tunnel not touched)";
}

errors::Expected<void> configOnlyApplier::Down(const std::string& iface) {
  std::string p = path(iface);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return errors::FailErrno(errno, "remove " + p);
  return {};
}

errors::Expected<void> unsupportedApplier::Apply(const std::string&, const std::string&, const std::string&,
                                                 const std::vector<Prefix>&) {
  return errors::Fail(errors::Error(std::string(kUnsupported)));
}

errors::Expected<void> unsupportedApplier::Down(const std::string&) {
  return errors::Fail(errors::Error(std::string(kUnsupported)));
}

std::string bestEndpoint(const std::vector<std::string>& endpoints, const std::vector<Prefix>& localNets) {
  std::optional<std::string> first;
  for (const std::string& e : endpoints) {
    auto ap = AddrPort::Parse(e);
    if (!ap) continue;
    if (!first) first = e;
    Addr a = ap->addr().Unmap();
    if (std::any_of(localNets.begin(), localNets.end(), [&](const Prefix& n) { return n.Masked().Contains(a); })) {
      return e;
    }
  }
  return first.value_or("");
}

errors::Expected<wgConfig> buildConfig(const std::vector<Prefix>& localNets, const State& st, const mapResponse& map) {
  auto self = Addr::Parse(map.self.ipv4);
  if (!self) {
    return errors::Fail(errors::Wrapf(self.error(), "own address {}: {}", text::Quote(map.self.ipv4), self.error()));
  }
  wgConfig cfg{st.privateKey, Prefix(*self, self->BitLen()), st.listenPort, {}};
  for (const Peer& p : map.peers) {
    auto ip = Addr::Parse(p.ipv4);
    if (!ip || !wgkey::ValidPublic(p.nodeKey) || !kMeshPrefix.Contains(*ip)) continue;
    cfg.peers.push_back(wgconf::Peer{
        .name = p.name,
        .publicKey = p.nodeKey,
        .allowedIPs = {Prefix(*ip, 32)},
        .endpoint = bestEndpoint(p.endpoints, localNets),
        .persistentKeepalive = 25,
    });
  }
  return cfg;
}

std::vector<Prefix> peerRoutes(const wgConfig& cfg) {
  std::vector<Prefix> out;
  for (const auto& p : cfg.peers) out.insert(out.end(), p.allowedIPs.begin(), p.allowedIPs.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

systemTunnel::systemTunnel(std::shared_ptr<applier> a, logger::Logf logf, std::string iface,
                           std::function<std::vector<Prefix>()> localNets)
    : applier_(std::move(a)),
      logf_(std::move(logf)),
      iface_(iface.empty() ? std::string(kDefaultInterface) : std::move(iface)),
      localNets_(std::move(localNets)) {}

errors::Expected<void> systemTunnel::apply(const State& st, const mapResponse& map) {
  auto cfg = buildConfig(localNets_ ? localNets_() : std::vector<Prefix>{}, st, map);
  if (!cfg) return std::unexpected(cfg.error());
  std::string full = wgconf::Full(cfg->privateKey.MarshalText(), cfg->address, cfg->listenPort, cfg->peers);
  if (full == applied_) return {};
  std::string iface = st.interface.empty() ? std::string(kDefaultInterface) : st.interface;
  if (applied_.empty() && iface != kOldInterface) {
    if (auto r = applier_->Down(std::string(kOldInterface)); !r) {
      logf_("remove old tunnel {}: {}", kOldInterface, r.error());
    }
  }
  std::string stripped = wgconf::Stripped(cfg->privateKey.MarshalText(), cfg->address, cfg->listenPort, cfg->peers);
  if (auto r = applier_->Apply(iface, full, stripped, peerRoutes(*cfg)); !r) return r;
  applied_ = std::move(full);
  iface_ = iface;
  return {};
}

void systemTunnel::close(closeMode mode) {
  if (mode != closeMode::Final) return;
  // The file this tunnel wrote, named after the state's interface.
  if (auto r = applier_->Down(iface_); !r) logf_("remove tunnel: {}", r.error());
}

std::optional<std::vector<std::string>> systemTunnel::endpoints(const State& st) {
  return localEndpoints(localNets_ ? localNets_() : std::vector<Prefix>{}, st.listenPort);
}

namespace {

struct vpnSlot {
  task::Mutex mu;
  std::shared_ptr<VPNHost> host QM_GUARDED_BY(mu);
  logger::Logf logf QM_GUARDED_BY(mu);
};

vpnSlot& theVPNSlot() {
  static vpnSlot s;
  return s;
}

}  // namespace

void setVPNHost(std::shared_ptr<VPNHost> host, logger::Logf logf) {
  vpnSlot& s = theVPNSlot();
  task::MutexLock lock(s.mu);
  s.host = std::move(host);
  s.logf = std::move(logf);
}

}  // namespace qm::client
