// Power tasks, Wake-on-LAN and the thin reports beside them: the fetch and
// report of power tasks (wakes and dashboard restarts), the wake request and
// emergency openings; and the two pieces the map loop
// keeps: the boot reporter and the waker of "wake:" features.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/client/records/feature_records.h"
#include "internal/client/records/records.h"
#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"

namespace qm::client {

errors::Expected<PowerTask> FetchPowerTask(const task::Context& ctx, const std::string& stateDir,
                                           const std::string& id);
// errorText empty: the task succeeded.
errors::Expected<void> ReportPowerTask(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                       const std::string& errorText);
errors::Expected<WakeResult> RequestWake(const task::Context& ctx, const std::string& stateDir,
                                         const std::string& machine);
errors::Expected<void> ReportEmergency(const task::Context& ctx, const std::string& stateDir, const std::string& ip,
                                       clock::Time at);

// The boot report of the map request: with the first request, then at most
// every 6 hours.
class bootReporter {
 public:
  std::optional<bootReport> next(clock::Time now) QM_EXCLUDES(mu_);

 private:
  task::Mutex mu_;
  std::optional<clock::Time> last_ QM_GUARDED_BY(mu_);
};

// Acts on the "wake:" features of the map: each new power-task id once (the
// set keeps at most 200), on a task of its own in the group.
class waker {
 public:
  void take(task::Group& tasks, const std::string& stateDir, const std::vector<std::string>& features,
            std::function<std::vector<Iface>()> lan, const logger::Logf& logf) QM_EXCLUDES(mu_);

 private:
  task::Mutex mu_;
  std::set<std::string> seen_ QM_GUARDED_BY(mu_);
};

// One wake: fetch the task, send the packets, report the outcome.
void wakeOne(const task::Context& ctx, const std::string& stateDir, const std::string& id,
             const std::vector<Iface>& lan, const logger::Logf& logf);

}  // namespace qm::client
