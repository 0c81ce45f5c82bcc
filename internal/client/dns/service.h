// DazizODE as the packet engine runs it: the resolver made at the first map
// with a DNS domain, fed on every map, served on the node's mesh address
// (restarted when the address changes), and the operating system pointed at
// it whenever the plan changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/client/dns/dazizode.h"
#include "internal/client/dns/osresolver.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"

namespace qm::client {

// This machine's resolver layer: macOS files, or Linux resolv.conf.
std::shared_ptr<osResolver> osResolverForThisHost(command::Runner& runner, bool allowHostChanges,
                                                  task::Context ctx = {});

// apply and close run on the map loop's poll task, one at a time.
class dnsService {
 public:
  explicit dnsService(std::shared_ptr<osResolver> os, task::Context ctx = {}, std::uint16_t port = kDNSPort)
      : os_(std::move(os)), ctx_(std::move(ctx)), port_(port) {}
  ~dnsService() { close(); }
  dnsService(const dnsService&) = delete;
  dnsService& operator=(const dnsService&) = delete;

  // Before the first apply.
  void setHooks(logger::Logf logf, dazizODE::waitRoutesFn waitRoutes, dazizODE::learnFn learn = nullptr,
                dazizODE::claimsFn claims = nullptr) {
    logf_ = std::move(logf);
    waitRoutes_ = std::move(waitRoutes);
    learn_ = std::move(learn);
    claims_ = std::move(claims);
  }
  // Before the first apply: which names the learning hook takes.
  void setClaims(dazizODE::claimsFn claims) { claims_ = std::move(claims); }
  // One map with a DNS domain, the node's own address, the application
  // names answered here and the wildcard domains passed to connector nodes
  // (names that are no safe domain are dropped).
  void apply(const mapResponse& map, netaddr::Addr self,
             const std::map<std::string, std::vector<netaddr::Addr>>& apps = {},
             const std::map<std::string, netaddr::Addr>& forwards = {});
  // Stops serving and undoes the system's configuration.
  void close();

  // The resolver (none before the first apply).
  dazizODE* resolver() { return resolver_.get(); }

 private:
  void stopServer();

  std::shared_ptr<osResolver> os_;
  task::Context ctx_;
  std::uint16_t port_;
  logger::Logf logf_;
  dazizODE::waitRoutesFn waitRoutes_;
  dazizODE::learnFn learn_;
  dazizODE::claimsFn claims_;
  std::unique_ptr<dazizODE> resolver_;
  netaddr::Addr serving_;
  std::unique_ptr<task::Group> server_;  // serves on serving_
  std::string appliedKey_;
  std::string appliedDomain_;
  bool touchedOS_ = false;
};

}  // namespace qm::client
