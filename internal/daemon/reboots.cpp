#include "internal/daemon/reboots.h"

#include "internal/boot/boot.h"
#include "internal/client/power.h"

namespace qm::daemon {

using namespace std::chrono_literals;

Reboots::Reboots(RebootConfig cfg, const task::Context& parent) : cfg_(std::move(cfg)), tasks_(parent) {
  if (!cfg_.setNext) cfg_.setNext = boot::SetNext;
  if (!cfg_.runner) cfg_.runner = std::make_shared<command::ExecRunner>();
}

void Reboots::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::StatusRef& s) { Take(s->features); });
}

void Reboots::Take(const std::vector<std::string>& features) {
  constexpr std::string_view prefix = "restart:";
  for (const auto& f : features) {
    if (!f.starts_with(prefix) || f.size() == prefix.size()) continue;
    std::string id = f.substr(prefix.size());
    {
      task::MutexLock lock(mu_);
      if (!restarted_.insert(id).second) continue;
    }
    tasks_.Go([this, id](const task::Context& ctx) { restart(ctx, id); });
  }
}

void Reboots::restart(const task::Context& ctx, const std::string& id) {
  auto limited = task::WithTimeout(ctx, 30s);
  auto t = client::FetchPowerTask(limited.ctx, cfg_.stateDir, id);
  if (!t) {
    limited.cancel();
    cfg_.logf("restart: {}", t.error());
    return;
  }
  std::string outcome;
  if (!t->entry.empty()) {
    if (auto r = cfg_.setNext(t->entry); !r) {
      outcome = "couldn't choose " + t->entryName + " for the next start: " + r.error().message();
    }
  }
  if (auto r = client::ReportPowerTask(limited.ctx, cfg_.stateDir, id, outcome); !r) {
    cfg_.logf("restart: report: {}", r.error());
  }
  limited.cancel();
  if (!outcome.empty()) {
    cfg_.logf("restart: {}", outcome);
    return;
  }
  if (!t->entryName.empty()) {
    cfg_.logf("restarting into {}, as asked in the dashboard", t->entryName);
  } else {
    cfg_.logf("restarting, as asked in the dashboard");
  }
  if (!ctx.Sleep(2s)) return;
  if (auto r = cfg_.runner->Run(ctx, {"shutdown", "-r", "now"}); !r) cfg_.logf("restart: {}", r.error());
}

}  // namespace qm::daemon
