#include "internal/daemon/updater.h"

#include <algorithm>

#include "internal/version/version.h"

namespace qm::daemon {

using namespace std::chrono_literals;

namespace {

constexpr auto kFirstTick = 60s;
constexpr auto kTickGap = 30s;
constexpr auto kCheckEvery = 1h;
constexpr auto kAttemptEvery = 1h;
constexpr auto kRemoteQuiet = 30s;
constexpr auto kCheckLimit = 60s;
constexpr auto kInstallLimit = 30min;

bool has(const std::vector<std::string>& features, std::string_view f) {
  return std::ranges::find(features, f) != features.end();
}

}  // namespace

Updater::Updater(UpdaterConfig cfg)
    : cfg_(std::move(cfg)), installs_(task::WithClock(task::Context(), cfg_.clk ? *cfg_.clk : clock::System())) {
  if (cfg_.clk == nullptr) cfg_.clk = &clock::System();
  if (!cfg_.channel) cfg_.channel = std::make_shared<update::Channel>(update::Config{});
}

Updater::~Updater() { installs_.Stop(); }

void Updater::Stop() { installs_.Stop(); }

std::chrono::nanoseconds Updater::sinceLocked(const std::optional<clock::MonoTime>& t) const {
  if (!t) return std::chrono::nanoseconds::max();
  return cfg_.clk->MonoNow() - *t;
}

std::string Updater::base() const {
  std::string server = cfg_.serverURL ? cfg_.serverURL() : std::string();
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server + "/download";
}

UpdateStatus Updater::CheckUpdate(const task::Context& ctx) {
  bool busy = false;
  {
    task::MutexLock lock(mu_);
    // A download or install under way keeps its record.
    busy = busyLocked();
    if (!busy) status_.state = "checking";
  }
  if (!busy) {
    auto m = cfg_.channel->Fetch(ctx, base());
    task::MutexLock lock(mu_);
    lastCheck_ = cfg_.clk->MonoNow();
    if (!m) {
      status_.state = "error";
      status_.error = m.error().message();
    } else {
      status_ = UpdateStatus{};
      status_.latest = m->version;
      status_.available = update::Newer(m->version, version::kVersion);
      manifest_ = std::move(*m);
    }
  }
  return Status();
}

errors::Expected<void> Updater::failApply(const errors::Error& err) {
  {
    task::MutexLock lock(mu_);
    status_.state = "error";
    status_.error = err.message();
  }
  cfg_.logf("update: {}", err);
  return errors::Fail(err);
}

errors::Expected<void> Updater::ApplyUpdate(const task::Context& ctx) {
  {
    task::MutexLock lock(mu_);
    if (busyLocked()) return {};
    status_.state = "downloading";
    status_.error.clear();
    lastAttempt_ = cfg_.clk->MonoNow();
  }
  auto m = cfg_.channel->Fetch(ctx, base());
  if (!m) return failApply(m.error());
  if (!update::Newer(m->version, version::kVersion)) {
    task::MutexLock lock(mu_);
    status_ = UpdateStatus{};
    status_.latest = m->version;
    return {};
  }
  auto path = cfg_.channel->Download(ctx, base(), cfg_.stateDir + "/update", *m);
  if (!path) return failApply(path.error());
  {
    task::MutexLock lock(mu_);
    status_.state = "installing";
  }
  cfg_.logf("update: installing {}", m->version);
  // The installer's outcome ends the attempt: a failure leaves the record in
  // "error" (checks and, an hour after this attempt, installs go on); a
  // success normally ends this service, which the package restarts.
  if (auto r = cfg_.channel->Install(ctx, *path); !r) return failApply(r.error());
  {
    task::MutexLock lock(mu_);
    status_ = UpdateStatus{};
    status_.latest = m->version;
    status_.available = update::Newer(m->version, version::kVersion);
  }
  cfg_.logf("update: installed {}", m->version);
  return {};
}

void Updater::ApplyInBackground() {
  installs_.Go([this](const task::Context& ctx) {
    auto w = task::WithTimeout(ctx, kInstallLimit);
    (void)ApplyUpdate(w.ctx);
    w.cancel();
  });
}

UpdateStatus Updater::Status() {
  task::MutexLock lock(mu_);
  UpdateStatus s = status_;
  s.current = std::string(version::kVersion);
  s.autoInstall = has(features_, "auto-update");
  return s;
}

void Updater::noteRemoteSession() {
  task::MutexLock lock(mu_);
  lastRemote_ = cfg_.clk->MonoNow();
}

void Updater::SetFeatures(std::vector<std::string> features) {
  task::MutexLock lock(mu_);
  features_ = std::move(features);
}

void Updater::updateTick(const task::Context& ctx) {
  bool now = false, autoOn = false, check = false;
  {
    task::MutexLock lock(mu_);
    now = has(features_, "update-now");
    autoOn = has(features_, "auto-update");
    check = sinceLocked(lastCheck_) > kCheckEvery || (now && sinceLocked(lastAttempt_) >= kAttemptEvery);
  }
  if (check) {
    auto w = task::WithTimeout(ctx, kCheckLimit);
    (void)CheckUpdate(w.ctx);
    w.cancel();
  }
  bool install = false;
  {
    task::MutexLock lock(mu_);
    install = status_.available && (now || autoOn) && sinceLocked(lastAttempt_) >= kAttemptEvery &&
              sinceLocked(lastRemote_) >= kRemoteQuiet;
  }
  if (install) {
    auto w = task::WithTimeout(ctx, kInstallLimit);
    (void)ApplyUpdate(w.ctx);
    w.cancel();
  }
}

void Updater::Loop(const task::Context& ctx) {
  if (!ctx.Sleep(kFirstTick)) return;
  do {
    updateTick(ctx);
  } while (ctx.Sleep(kTickGap));
}

void Updater::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::StatusRef& s) { SetFeatures(s->features); });
  hooks.onWorkStopped.push_back([this] { SetFeatures({}); });
  hooks.startTasks.push_back([this](const task::Context& ctx) { Loop(ctx); });
  hooks.updateStatus = [this] { return Status(); };
}

void UpdateRoutes(Routes& routes, Updater& updater) {
  Updater* u = &updater;
  (void)routes.Add({"GET", "update", Gate::kToken, "", 0, [u](Call& c) {
                      auto w = task::WithTimeout(c.ctx, 30s);
                      auto s = u->CheckUpdate(w.ctx);
                      w.cancel();
                      return writeJSON(200, s);
                    }});
  (void)routes.Add({"POST", "update", Gate::kToken, "", 0, [u](Call&) {
                      auto s = u->Status();
                      u->ApplyInBackground();
                      return writeJSON(202, s);
                    }});
}

}  // namespace qm::daemon
