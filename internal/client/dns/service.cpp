#include "internal/client/dns/service.h"

#include "internal/osnet/osnet.h"

namespace qm::client {

std::shared_ptr<osResolver> osResolverForThisHost(command::Runner& runner, bool allowHostChanges,
                                                  task::Context ctx) {
#ifdef __APPLE__
  (void)allowHostChanges;
  return std::make_shared<darwinResolver>(runner, std::string(), std::move(ctx));
#else
  (void)runner;
  (void)ctx;
  return std::make_shared<linuxResolver>(linuxResolverOptions{.allowHostChanges = allowHostChanges});
#endif
}

void dnsService::apply(const mapResponse& map, netaddr::Addr self,
                       const std::map<std::string, std::vector<netaddr::Addr>>& apps,
                       const std::map<std::string, netaddr::Addr>& forwards) {
  if (!resolver_) {
    resolver_ = std::make_unique<dazizODE>(logf_);
    resolver_->setHooks(learn_, waitRoutes_, claims_);
  }
  resolver_->setRecords(map.domain, map.self, map.peers, map.services);
  // Names reach the system's resolver configuration: only safe ones.
  auto safe = [](const auto& in, std::vector<std::string>& names) {
    std::decay_t<decltype(in)> out;
    for (const auto& [name, v] : in) {
      if (!safeDomain(name)) continue;
      out.emplace(name, v);
      names.push_back(name);
    }
    return out;
  };
  std::vector<std::string> appNames, forwardNames;  // sorted, as the maps are
  resolver_->setApps(safe(apps, appNames));
  resolver_->setForwards(safe(forwards, forwardNames));
  resolver_->setForwarding(map.dns, os_->osUpstreams(), self);

  if (self != serving_) {
    stopServer();
    serving_ = self;
    appliedDomain_.clear();
    if (self.IsValid()) {
      server_ = std::make_unique<task::Group>(ctx_);
      server_->Go([r = resolver_.get(), self, port = port_, logf = logf_](const task::Context& ctx) {
        if (auto e = r->serve(ctx, self, port); !e) logf("DazizODE resolver: {}", e.error());
      });
    }
  }

  osDNS plan = planDNS(self, std::move(appNames), std::move(forwardNames), map);
  std::string key = plan.key();
  if (key == appliedKey_) return;
  touchedOS_ = true;
  auto r = os_->setDNS(plan);
  if (!r) logf_("DazizODE: {}", r.error());
  // A refusal to touch the machine stands until the node restarts: told
  // once per plan, not on every map.
  if (!r && r.error().Is(osnet::ErrHostRefused)) appliedKey_ = key;
  if (!r && !r.error().Is(ErrDNSAppliedInPart)) return;
  if (map.domain != appliedDomain_) logf_("DazizODE: machine names resolve under {} (resolver {})", map.domain, self);
  if (plan.all) logf_("DNS: all queries go to the corvale's nameservers");
  appliedDomain_ = map.domain;
  appliedKey_ = key;
}

void dnsService::stopServer() {
  if (server_) server_->Stop();
  server_.reset();
  serving_ = {};
}

void dnsService::close() {
  stopServer();
  if (touchedOS_) os_->clearDNS();
  touchedOS_ = false;
  appliedKey_.clear();
  appliedDomain_.clear();
}

}  // namespace qm::client
