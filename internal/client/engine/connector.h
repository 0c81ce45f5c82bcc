// The application connector: a node that the network map names as a
// connector for applications forwards other nodes' traffic to those
// applications' public addresses through the forwarding router. It resolves
// the applications' domains every 60 s, learns further addresses from the
// queries its DazizODE resolver gets for names under them, lets exactly
// those addresses through the router, and reports them per application and
// name to the coordination server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/client/engine/engine_parts.h"
#include "internal/clock/clock.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netaddr/netaddr.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/task/signal.h"

namespace qm::client {

// Application ID → name → address texts.
using appAddrReport = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Locks: mu_ is taken before the forwarding router's lock (the router hooks
// run under mu_); name lookups never run under it.
class connector final : public appConnector {
 public:
  static constexpr auto kResolveEvery = std::chrono::seconds(60);
  static constexpr auto kLearnedFor = std::chrono::hours(1);
  static constexpr auto kReportEvery = std::chrono::seconds(60);
  static constexpr auto kLookupLimit = std::chrono::seconds(5);
  static constexpr std::size_t kReportCap = 512;  // learned addresses per application report

  struct Hooks {
    std::string iface;  // the TUN interface, handed to enable
    logger::Logf logf;
    std::shared_ptr<task::Signal> notify;  // the engine's change signal
    const clock::Clock* clk = &clock::System();
    task::Context ctx;  // the resolving task ends with it too
    // The system's answer for a name (IPv4 addresses, any kind).
    std::function<errors::Expected<std::vector<netaddr::Addr>>(const task::Context&, const std::string&)> resolve;
    // The forwarding router's set of application addresses: replace, extend,
    // empty.
    std::function<errors::Expected<void>(const std::string& iface, const std::vector<netaddr::Addr>&)> enable;
    std::function<errors::Expected<void>(const std::vector<netaddr::Addr>&)> add;
    std::function<void()> disable;
  };

  explicit connector(Hooks h);
  ~connector() override { close(); }

  void set(const std::vector<AppConnector>& apps) override QM_EXCLUDES(mu_);
  void close() override QM_EXCLUDES(mu_);
  std::pair<std::vector<netaddr::Addr>, bool> learn(const task::Context& ctx, const std::string& name) override
      QM_EXCLUDES(mu_);
  bool claims(const std::string& name) override QM_EXCLUDES(mu_);
  // The report for the next map request; empty when there is nothing new
  // and the last one is less than a minute old.
  appAddrReport appAddrs() override QM_EXCLUDES(mu_);
  bool changed() override QM_EXCLUDES(mu_);

  // The valid application addresses of a name, as sorted unique texts.
  errors::Expected<std::vector<std::string>> lookup(const task::Context& ctx, const std::string& name);
  // The addresses the router lets through (tests).
  std::vector<netaddr::Addr> forwarding() QM_EXCLUDES(mu_);

 private:
  struct learnedName {
    std::vector<std::string> addrs;
    clock::MonoTime at;
  };

  void run(const task::Context& ctx);
  void resolve(const task::Context& ctx) QM_EXCLUDES(mu_);
  // Ends the resolving task (joined later, outside the lock) and forgets
  // what was resolved and learned.
  void stopLocked() QM_REQUIRES(mu_);
  std::vector<netaddr::Addr> allowedLocked(const appAddrReport& resolved) QM_REQUIRES(mu_);
  void signal();
  void joinRetired() QM_EXCLUDES(mu_);

  Hooks h_;
  task::Signal kick_;

  task::Mutex mu_;
  std::vector<AppConnector> apps_ QM_GUARDED_BY(mu_);
  std::optional<appAddrReport> addrs_ QM_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, learnedName>> learned_ QM_GUARDED_BY(mu_);
  std::vector<netaddr::Addr> forwarding_ QM_GUARDED_BY(mu_);
  bool dirty_ QM_GUARDED_BY(mu_) = false;
  std::optional<clock::MonoTime> reportedAt_ QM_GUARDED_BY(mu_);
  task::CancelFunc stop_ QM_GUARDED_BY(mu_);
  std::unique_ptr<task::Group> task_ QM_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<task::Group>> retired_ QM_GUARDED_BY(mu_);
};

}  // namespace qm::client
