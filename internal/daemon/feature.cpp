#include "internal/daemon/feature.h"

#include <algorithm>

#include "internal/daemon/localapi/records.h"
#include "internal/daemon/share_routes.h"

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

// How an absent feature's route treats its body before it answers, as the
// feature's own route does before it reaches the feature.
using bodyCheck = std::optional<netio::Response> (*)(const Call&);

// Not read (the route is lenient).
constexpr bodyCheck kLenient = nullptr;
// A body that does not decode as T is refused 400 with the decoder's
// sentence.
template <class T>
std::optional<netio::Response> decoderSays(const Call& c) {
  if (auto v = c.Decode<T>(); !v) return errorJSON(400, v.error().message());
  return std::nullopt;
}
// A body that does not decode as T is refused 400 "bad request".
template <class T>
std::optional<netio::Response> badUnless(const Call& c) {
  if (!c.Decode<T>()) return badRequest();
  return std::nullopt;
}
// A body that does not decode as T, or whose action is not one of the
// route's, is refused 400.
template <class T, std::optional<netio::Response> (*bad)(std::string_view)>
std::optional<netio::Response> badAction(const Call& c) {
  auto body = c.Decode<T>();
  if (!body) return badRequest();
  return bad(body->action);
}

// A feature route as its feature adds it, with what the refusal names.
struct absent {
  std::string_view method, path;
  Gate gate;
  std::string gateText;
  std::size_t limit;
  bool waits;
  bodyCheck body;
  std::string_view what;
};

// The routes of the features a service may lack, with the gates, limits
// and body checks their features give them: a caller is refused by the
// gate, a body over the limit is not read, and a body the route cannot
// decode is refused, just as when the feature is there.
const absent kAbsent[] = {
    {"GET", "serve", Gate::kToken, "", 0, false, kLenient, "serving services"},
    {"POST", "serve", Gate::kToken, "", 4096, false, badUnless<ServeRequest>, "serving services"},
    {"GET", "lock", Gate::kToken, "", 0, false, kLenient, "device signing"},
    {"POST", "lock", Gate::kRoot, LockRefusal(), 65536, false, badAction<LockRequest, BadLockAction>,
     "device signing"},
    {"GET", "lockdown", Gate::kToken, "", 0, false, kLenient, "lockdown"},
    {"POST", "lockdown", Gate::kRoot, "run it with sudo", 4096, false, badAction<LockdownRequest, BadLockdownAction>,
     "lockdown"},
    {"POST", "emergency/rotate", Gate::kRoot, "run it with sudo", 0, false, kLenient, "the emergency key"},
    {"POST", "clipboard", Gate::kToken, "", 2878120, false, decoderSays<ClipboardReport>, "the shared clipboard"},
    {"GET", "clipboard/{id}", Gate::kToken, "", 0, false, kLenient, "the shared clipboard"},
    {"GET", "clip-inbox", Gate::kOwner, std::string(kInboxOwnerOnly), 0, false, kLenient, "the clipboard inbox"},
    {"POST", "drops", Gate::kToken, "", 2048, false, kLenient, "file drops"},
    {"POST", "wake", Gate::kToken, "", kSmallBody, false, kLenient, "Wake-on-LAN"},
    {"POST", "remote-link", Gate::kToken, "", kSmallBody, false, kLenient, "remote control"},
    {"POST", "remote-session", Gate::kToken, "", kSmallBody, false, kLenient, "remote control"},
    {"POST", "agent/job", Gate::kToken, "", 1114112, true, badUnless<LocalJobRequest>, "agent jobs"},
    {"POST", "agent/requests/{id}", Gate::kApp, "", 8192, false, badUnless<AgentDecision>, "agent requests"},
    {"GET", "approver", Gate::kToken, "", 0, false, kLenient, "the approver key"},
    {"POST", "approver", Gate::kApp, "", 4096, false, badUnless<approver::Key>, "the approver key"},
    {"POST", "approver/remove", Gate::kApp, "", 0, false, kLenient, "the approver key"},
    {"GET", "approver/pending", Gate::kApp, "", 0, false, kLenient, "the approver key"},
    {"POST", "approver/vouch", Gate::kApp, "", 8192, false, badUnless<VouchRequest>, "the approver key"},
    {"POST", "approver/challenge", Gate::kApp, "", 0, false, kLenient, "the approver key"},
    {"POST", "agents/device-only-off", Gate::kApp, "", 8192, false, badUnless<DeviceOnlyOffRequest>,
     "the approver key"},
    {"GET", "update", Gate::kToken, "", 0, false, kLenient, "self-update"},
    {"POST", "update", Gate::kToken, "", 0, false, kLenient, "self-update"},
};

bool onTable(const Routes& routes, std::string_view method, std::string_view path) {
  return std::ranges::any_of(routes.All(), [&](const Route& r) { return r.method == method && r.path == path; });
}

}  // namespace

void AbsentRoutes(Routes& routes) {
  for (const auto& a : kAbsent) {
    if (onTable(routes, a.method, a.path)) continue;
    Route r(a.method, a.path, a.gate, a.gateText, a.limit, [what = a.what, body = a.body](Call& c) {
      if (body != nullptr) {
        if (auto refused = body(c)) return *refused;
      }
      return answerError(NotAvailable(what), 409);
    });
    r.waits = a.waits;
    (void)routes.Add(std::move(r));
  }
}

}  // namespace qm::daemon
