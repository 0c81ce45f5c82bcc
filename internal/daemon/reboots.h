// Dashboard reboots: a "restart:" feature names a power task; the service
// fetches it, chooses the next boot entry when it names one, reports the
// outcome and restarts the machine 2 s later, through the command runner.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/command/command.h"
#include "internal/daemon/feature.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::daemon {

struct RebootConfig {
  std::string stateDir;
  logger::Logf logf;
  // Runs "shutdown -r now".
  std::shared_ptr<command::Runner> runner;
  // Chooses the next boot entry (boot::SetNext by default).
  std::function<errors::Expected<void>(std::string_view id)> setNext;
};

class Reboots final : public Feature {
 public:
  // The reboots run as tasks under parent (whose clock times the 2 s).
  Reboots(RebootConfig cfg, const task::Context& parent = task::Context());
  ~Reboots() override { tasks_.Stop(); }
  Reboots(const Reboots&) = delete;
  Reboots& operator=(const Reboots&) = delete;

  std::string_view Name() const override { return "reboots"; }
  // Puts Take on the service's status records.
  void Hook(Hooks& hooks) override;
  // Cancels the reboots under way and waits for them.
  void Stop() override { tasks_.Stop(); }
  // Starts a reboot for every new "restart:" id; each id once while the
  // service runs.
  void Take(const std::vector<std::string>& features) QM_EXCLUDES(mu_);

 private:
  void restart(const task::Context& ctx, const std::string& id);

  RebootConfig cfg_;
  task::Mutex mu_;
  std::set<std::string> restarted_ QM_GUARDED_BY(mu_);
  task::Group tasks_;
};

}  // namespace qm::daemon
