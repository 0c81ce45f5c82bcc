#include "internal/daemon/feature.h"

#include <algorithm>

#include "internal/daemon/feature_routes.h"

namespace qm::daemon {

void FeatureRegistry::Hook(Hooks& hooks) const {
  for (Feature* f : order_) f->Hook(hooks);
}

void FeatureRegistry::AddRoutes(Routes& routes) const {
  for (Feature* f : order_) f->AddRoutes(routes);
  AbsentRoutes(routes);
}

void FeatureRegistry::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) (*it)->Stop();
}

namespace {

// A feature route as its feature adds it, with what the refusal names.
struct absent {
  std::string_view method, path;
  Gate gate;
  std::string_view gateText;
  std::size_t limit;
  bool waits;
  std::string_view what;
};

// The routes of the features a service may lack, with the gates and limits
// their features give them: a caller is refused by the gate, and a body
// over the limit is not read, just as when the feature is there.
constexpr absent kAbsent[] = {
    {"POST", "clipboard", Gate::kToken, "", 2878120, false, "the shared clipboard"},
    {"GET", "clipboard/{id}", Gate::kToken, "", 0, false, "the shared clipboard"},
    {"GET", "clip-inbox", Gate::kOwner, kInboxOwnerOnly, 0, false, "the clipboard inbox"},
    {"POST", "drops", Gate::kToken, "", 2048, false, "file drops"},
    {"POST", "remote-link", Gate::kToken, "", kSmallBody, false, "remote control"},
    {"POST", "remote-session", Gate::kToken, "", kSmallBody, false, "remote control"},
    {"POST", "agent/job", Gate::kToken, "", 1114112, true, "agent jobs"},
    {"POST", "agent/requests/{id}", Gate::kApp, "", 8192, false, "agent requests"},
    {"GET", "approver", Gate::kToken, "", 0, false, "the approver key"},
    {"POST", "approver", Gate::kApp, "", 4096, false, "the approver key"},
    {"POST", "approver/remove", Gate::kApp, "", 0, false, "the approver key"},
    {"GET", "approver/pending", Gate::kApp, "", 0, false, "the approver key"},
    {"POST", "approver/vouch", Gate::kApp, "", 8192, false, "the approver key"},
    {"POST", "approver/challenge", Gate::kApp, "", 0, false, "the approver key"},
    {"POST", "agents/device-only-off", Gate::kApp, "", 8192, false, "the approver key"},
    {"GET", "update", Gate::kToken, "", 0, false, "self-update"},
    {"POST", "update", Gate::kToken, "", 0, false, "self-update"},
};

bool onTable(const Routes& routes, std::string_view method, std::string_view path) {
  return std::ranges::any_of(routes.All(), [&](const Route& r) { return r.method == method && r.path == path; });
}

}  // namespace

void AbsentRoutes(Routes& routes) {
  for (const auto& a : kAbsent) {
    if (onTable(routes, a.method, a.path)) continue;
    Route r(a.method, a.path, a.gate, std::string(a.gateText), a.limit,
            [what = a.what](Call&) { return answerError(NotAvailable(what), 409); });
    r.waits = a.waits;
    (void)routes.Add(std::move(r));
  }
}

}  // namespace qm::daemon
