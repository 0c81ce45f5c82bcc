#include "internal/daemon/remote.h"

namespace qm::daemon {

using namespace std::chrono_literals;

void RemoteScreens::AddRoutes(Routes& routes) {
  auto add = [&routes](Route r) { (void)routes.Add(std::move(r)); };
  add({"POST", "remote-link", Gate::kToken, "", kSmallBody, [this](Call& c) {
         auto body = c.DecodeLenient<RemoteLinkRequest>();
         if (!cfg_.link) return answerError(NotAvailable("remote control"), 409);
         return answer(Within(c.ctx, 30s, [&](const task::Context& ctx) { return cfg_.link(ctx, body.remoteId); }),
                       409);
       }});
  add({"POST", "remote-session", Gate::kToken, "", kSmallBody, [this](Call& c) {
         auto body = c.DecodeLenient<RemoteSessionReport>();
         // Before the report: a session that is on counts even when its
         // report fails.
         if (body.state == "on" && cfg_.sessionOn) cfg_.sessionOn();
         if (!cfg_.report) return answerError(NotAvailable("remote control"), 409);
         auto reason = Within(c.ctx, 15s, [&](const task::Context& ctx) { return cfg_.report(ctx, body); });
         if (!reason) return answerError(reason.error(), 409);
         return writeJSON(200, RemoteSessionAnswer{.end = !reason->empty(), .reason = *reason});
       }});
}

}  // namespace qm::daemon
