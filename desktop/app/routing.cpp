// The routing operations: the exit node this computer uses or offers, strict
// mode, and the networks other machines share.
#include "desktop/app/app.h"
#include "internal/jsonx/jsonx.h"

namespace qm::desktop {

namespace {

// The preferences as the page sees them: members that are empty or false
// left out.
Json projectRouting(const client::Prefs& p) {
  auto text = jsonx::Marshal(p);
  return text ? Json::parse(*text, nullptr, false) : Json::object();
}

}  // namespace

void App::routingOperations(bridge::Table& t) {
  t.Add("Routing", bridge::Bind([](App& a) -> errors::Expected<Json> {
          auto r = a.opts_.api.Call(&daemon::LocalClient::Routing);
          if (!r) return std::unexpected(r.error());
          return projectRouting(*r);
        }));
  t.Add("SetExitNode", bridge::Bind([](App& a, std::string node) {
          return a.routingChange([&](client::Prefs& p) { p.exitNode = node; });
        }));
  t.Add("SetRunAsExitNode", bridge::Bind([](App& a, bool on) {
          return a.routingChange([&](client::Prefs& p) { p.advertiseExitNode = on; });
        }));
  t.Add("SetExitNodeStrict", bridge::Bind([](App& a, bool on) {
          return a.routingChange([&](client::Prefs& p) { p.exitNodeStrict = on; });
        }));
  t.Add("SetUseSharedNetworks", bridge::Bind([](App& a, bool on) {
          return a.routingChange([&](client::Prefs& p) { p.rejectRoutes = !on; });
        }));
}

errors::Expected<Json> App::routingChange(const std::function<void(client::Prefs&)>& change) {
  auto prefs = opts_.api.Call(&daemon::LocalClient::Routing);
  if (!prefs) return std::unexpected(prefs.error());
  change(*prefs);
  auto saved = opts_.api.Call(&daemon::LocalClient::SetRouting, *prefs);
  if (!saved) return std::unexpected(saved.error());
  return projectRouting(*saved);
}

}  // namespace qm::desktop
