#include "internal/client/engine/connector.h"

#include <algorithm>

#include "internal/client/engine/approutes.h"

namespace qm::client {

using netaddr::Addr;

namespace {

// The same applications: IDs and domains alike, in the same order (the
// display name does not count).
bool sameApps(const std::vector<AppConnector>& a, const std::vector<AppConnector>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const AppConnector& x, const AppConnector& y) { return x.id == y.id && x.domains == y.domains; });
}

std::string stripWildcard(const std::string& d) { return d.starts_with("*.") ? d.substr(2) : d; }

void sortUnique(std::vector<Addr>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

connector::connector(Hooks h) : h_(std::move(h)) {
  if (h_.clk == nullptr) h_.clk = &clock::System();
}

errors::Expected<std::vector<std::string>> connector::lookup(const task::Context& ctx, const std::string& name) {
  auto [c, cancel] = task::WithTimeout(ctx, kLookupLimit);
  auto found = h_.resolve(c, name);
  cancel();
  if (!found) return std::unexpected(found.error());
  std::vector<Addr> keep;
  for (Addr a : *found) {
    a = a.Unmap();
    if (validAppAddr(a)) keep.push_back(a);
  }
  std::vector<std::string> out;
  for (const Addr& a : keep) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void connector::set(const std::vector<AppConnector>& apps) {
  {
    task::MutexLock lock(mu_);
    if (sameApps(apps, apps_)) return;
    apps_ = apps;
    if (apps.empty()) {
      stopLocked();
    } else {
      // Learned names of applications that are gone, or that no domain
      // covers any longer, go.
      for (auto it = learned_.begin(); it != learned_.end();) {
        auto app = std::find_if(apps.begin(), apps.end(), [&](const AppConnector& a) { return a.id == it->first; });
        if (app == apps.end()) {
          it = learned_.erase(it);
          continue;
        }
        std::erase_if(it->second, [&](const auto& e) { return !matchAny(app->domains, e.first); });
        ++it;
      }
      if (!task_) {
        auto [ctx, cancel] = task::WithCancel(task::WithClock(h_.ctx, *h_.clk));
        stop_ = cancel;
        task_ = std::make_unique<task::Group>(ctx);
        task_->Go([this](const task::Context& c) { run(c); });
        h_.logf("app connector: forwarding traffic for {} app(s)", apps.size());
      }
      kick_.Notify();
    }
  }
  joinRetired();
}

void connector::stopLocked() {
  if (task_) {
    stop_();
    stop_ = {};
    retired_.push_back(std::move(task_));
    if (h_.disable) h_.disable();
    forwarding_.clear();
    h_.logf("app connector: stopped");
  }
  addrs_.reset();
  learned_.clear();
  // Without a resolution there is nothing to report.
  dirty_ = false;
}

void connector::joinRetired() {
  std::vector<std::unique_ptr<task::Group>> old;
  {
    task::MutexLock lock(mu_);
    old.swap(retired_);
  }
  old.clear();  // each group's Stop joins its task
}

void connector::close() {
  {
    task::MutexLock lock(mu_);
    stopLocked();
    apps_.clear();
  }
  joinRetired();
}

void connector::run(const task::Context& ctx) {
  auto next = ctx.MonoNow() + kResolveEvery;
  while (!ctx.Done()) {
    resolve(ctx);
    auto now = ctx.MonoNow();
    auto w = kick_.Wait(ctx, next > now ? next - now : clock::MonoTime::duration::zero());
    if (w == task::Wake::Cancelled) return;
    if (w == task::Wake::TimedOut) {
      next += kResolveEvery;
      if (next <= ctx.MonoNow()) next = ctx.MonoNow() + kResolveEvery;
    }
  }
}

void connector::resolve(const task::Context& ctx) {
  std::vector<AppConnector> apps;
  {
    task::MutexLock lock(mu_);
    apps = apps_;
  }
  appAddrReport res;
  for (const AppConnector& app : apps) {
    auto& names = res[app.id];  // every application is there, even with no name resolved
    for (const std::string& d : app.domains) {
      std::string name = stripWildcard(d);
      auto found = lookup(ctx, name);
      if (ctx.Done()) return;
      if (!found) {
        h_.logf("app connector: resolve {}: {}", name, found.error());
        continue;
      }
      names[name] = std::move(*found);
    }
  }

  task::MutexLock lock(mu_);
  if (ctx.Done()) return;
  auto now = h_.clk->MonoNow();
  for (auto& [id, names] : learned_) {
    if (std::erase_if(names, [&](const auto& e) { return now - e.second.at > kLearnedFor; }) > 0) dirty_ = true;
  }
  std::vector<Addr> allowed = allowedLocked(res);
  if (allowed != forwarding_) {
    if (auto r = h_.enable(h_.iface, allowed); !r) {
      h_.logf("app connector: {}", r.error());
      return;
    }
    forwarding_ = std::move(allowed);
  }
  if (!addrs_ || *addrs_ != res) {
    addrs_ = std::move(res);
    dirty_ = true;
  }
  if (dirty_) signal();
}

std::vector<Addr> connector::allowedLocked(const appAddrReport& resolved) {
  std::vector<Addr> out;
  auto take = [&](const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      if (auto a = Addr::Parse(t)) out.push_back(*a);
    }
  };
  for (const auto& [id, names] : resolved) {
    for (const auto& [name, texts] : names) take(texts);
  }
  for (const auto& [id, names] : learned_) {
    for (const auto& [name, l] : names) take(l.addrs);
  }
  sortUnique(out);
  return out;
}

bool connector::claims(const std::string& name) {
  task::MutexLock lock(mu_);
  if (!task_) return false;
  return std::any_of(apps_.begin(), apps_.end(), [&](const AppConnector& app) { return matchAny(app.domains, name); });
}

std::pair<std::vector<Addr>, bool> connector::learn(const task::Context& ctx, const std::string& name) {
  std::vector<std::string> ids;
  {
    task::MutexLock lock(mu_);
    for (const AppConnector& app : apps_) {
      if (matchAny(app.domains, name)) ids.push_back(app.id);
    }
    if (ids.empty() || !task_) return {{}, false};
  }
  auto texts = lookup(ctx, name);
  if (!texts) return {{}, true};
  std::vector<Addr> addrs;
  for (const std::string& t : *texts) {
    if (auto a = Addr::Parse(t)) addrs.push_back(*a);
  }

  task::MutexLock lock(mu_);
  std::vector<Addr> fresh;
  for (const Addr& a : addrs) {
    if (!std::binary_search(forwarding_.begin(), forwarding_.end(), a)) fresh.push_back(a);
  }
  if (!fresh.empty()) {
    std::vector<Addr> merged = forwarding_;
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    sortUnique(merged);
    if (!h_.add(fresh)) {
      if (auto r = h_.enable(h_.iface, merged); !r) {
        h_.logf("app connector: allow {}: {}", name, r.error());
        return {addrs, true};
      }
    }
    forwarding_ = std::move(merged);
  }
  auto now = h_.clk->MonoNow();
  for (const std::string& id : ids) {
    auto& names = learned_[id];
    auto it = names.find(name);
    if (it == names.end() || it->second.addrs != *texts) dirty_ = true;
    names[name] = learnedName{*texts, now};
  }
  if (dirty_) signal();
  return {addrs, true};
}

void connector::signal() {
  if (h_.notify) h_.notify->Notify();
}

appAddrReport connector::appAddrs() {
  task::MutexLock lock(mu_);
  auto now = h_.clk->MonoNow();
  if (!addrs_ || (!dirty_ && reportedAt_ && now - *reportedAt_ < kReportEvery)) return {};
  dirty_ = false;
  reportedAt_ = now;
  appAddrReport out;
  for (const auto& [id, names] : *addrs_) {
    auto& o = out[id];
    std::size_t sum = 0;
    for (const auto& [name, texts] : names) {
      o[name] = texts;
      sum += texts.size();
    }
    auto lit = learned_.find(id);
    if (lit == learned_.end()) continue;
    std::vector<const std::pair<const std::string, learnedName>*> newest;
    for (const auto& e : lit->second) newest.push_back(&e);
    std::sort(newest.begin(), newest.end(), [](auto* a, auto* b) {
      return a->second.at != b->second.at ? a->second.at > b->second.at : a->first < b->first;
    });
    for (const auto* e : newest) {
      if (o.contains(e->first)) continue;
      if (sum + e->second.addrs.size() > kReportCap) continue;
      o[e->first] = e->second.addrs;
      sum += e->second.addrs.size();
    }
  }
  return out;
}

bool connector::changed() {
  task::MutexLock lock(mu_);
  return dirty_;
}

std::vector<Addr> connector::forwarding() {
  task::MutexLock lock(mu_);
  return forwarding_;
}

}  // namespace qm::client
