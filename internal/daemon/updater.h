// The service's side of self-update: the update status record, checks and
// installs on request, and the update loop that checks about hourly and
// installs when the workspace asks for it ("update-now", "auto-update").
//
// Lock: mu_ (the update lock) guards the record, the last manifest, the
// times and the features; it is held only for short updates, never across a
// network request or the installer, and nothing else is taken under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/daemon/localapi/records.h"
#include "internal/daemon/feature.h"
#include "internal/daemon/routes.h"
#include "internal/daemon/service.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"
#include "internal/task/group.h"
#include "internal/task/mutex.h"
#include "internal/update/update.h"

namespace qm::daemon {

class Updater;
// GET update (a check within 30 s, 200 with the record) and POST update (202
// with the record at once, the install on a task of its own); the routes
// keep a reference to updater.
void UpdateRoutes(Routes& routes, Updater& updater);

struct UpdaterConfig {
  std::string stateDir;  // the package goes to <stateDir>/update
  logger::Logf logf;
  // The coordination server the service uses now.
  std::function<std::string()> serverURL;
  std::shared_ptr<update::Channel> channel;
  // The machine's when none.
  const clock::Clock* clk = nullptr;
};

class Updater final : public Feature {
 public:
  explicit Updater(UpdaterConfig cfg);
  // Stops an install started by the local API and waits for it.
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Fetches the manifest (unless a download or install runs) and gives the
  // record.
  UpdateStatus CheckUpdate(const task::Context& ctx) QM_EXCLUDES(mu_);
  // Downloads, verifies and installs a newer release; returns at once while
  // one downloads or installs.
  errors::Expected<void> ApplyUpdate(const task::Context& ctx) QM_EXCLUDES(mu_);
  // ApplyUpdate on a task of the updater's own with a 30-minute limit.
  void ApplyInBackground() QM_EXCLUDES(mu_);
  // A copy of the record with "current" and "auto" filled in.
  UpdateStatus Status() QM_EXCLUDES(mu_);
  // A remote session reported "on" now.
  void noteRemoteSession() QM_EXCLUDES(mu_);
  // The features of the latest status record; none once the work stops.
  void SetFeatures(std::vector<std::string> features) QM_EXCLUDES(mu_);

  // The update loop: the first tick 60 s after it starts, then one 30 s
  // after each tick ends, until ctx ends.
  void Loop(const task::Context& ctx) QM_EXCLUDES(mu_);
  void updateTick(const task::Context& ctx) QM_EXCLUDES(mu_);

  // Feature: puts the loop, the feature feed and the status record on the
  // service's hooks; GET and POST update (UpdateRoutes); Stop ends an
  // install started by the local API and waits for it.
  std::string_view Name() const override { return "self-update"; }
  void Hook(Hooks& hooks) override;
  void AddRoutes(Routes& routes) override { UpdateRoutes(routes, *this); }
  void Stop() override;

 private:
  bool busyLocked() const QM_REQUIRES(mu_) {
    return status_.state == "downloading" || status_.state == "installing";
  }
  // Since the time, or "long ago" for none.
  std::chrono::nanoseconds sinceLocked(const std::optional<clock::MonoTime>& t) const QM_REQUIRES(mu_);
  errors::Expected<void> failApply(const errors::Error& err) QM_EXCLUDES(mu_);
  std::string base() const;

  UpdaterConfig cfg_;
  task::Mutex mu_;
  UpdateStatus status_ QM_GUARDED_BY(mu_);
  std::optional<update::Manifest> manifest_ QM_GUARDED_BY(mu_);
  std::optional<clock::MonoTime> lastCheck_ QM_GUARDED_BY(mu_);
  std::optional<clock::MonoTime> lastAttempt_ QM_GUARDED_BY(mu_);
  std::optional<clock::MonoTime> lastRemote_ QM_GUARDED_BY(mu_);
  std::vector<std::string> features_ QM_GUARDED_BY(mu_);
  task::Group installs_;
};

}  // namespace qm::daemon
