// The routes for this machine itself that go to the control client: its
// certificate, its boot entries and the wakes it asks for.
#include <fmt/format.h>

#include "internal/boot/boot.h"
#include "internal/client/certs.h"
#include "internal/client/power.h"
#include "internal/daemon/routes.h"
#include "internal/daemon/server.h"
#include "internal/version/version.h"

namespace qm::daemon {

using namespace std::chrono_literals;

namespace {

struct wakeRequest {
  std::string machine;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("machine", &wakeRequest::machine)); }
};

struct certAnswer {
  std::string cert;
  std::string key;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("cert", &certAnswer::cert), jsonx::Field("key", &certAnswer::key));
  }
};

}  // namespace

void MachineRoutes(Routes& routes, Service& svc) {
  // The answer carries the certificate's private key: only an administrator
  // (the root token) or the desktop app may have it, not every holder of the
  // access token.
  (void)routes.Add({"POST", "cert", Gate::kToken, "", 0, [&svc](Call& c) {
                      if (!c.api.isRoot(c.req) && c.api.fromApp(c.req)) {
                        return errorJSON(403, fmt::format("the machine certificate's key takes an administrator: run "
                                                          "`sudo {} cert`",
                                                          version::kProgramName));
                      }
                      auto limited = task::WithTimeout(c.ctx, 5min);
                      auto r = client::MachineCert(limited.ctx, svc.StateDir(), c.api.Log());
                      limited.cancel();
                      if (!r) return errorJSON(409, r.error().message());
                      return writeJSON(200, certAnswer{r->cert, r->key});
                    }});
  (void)routes.Add({"GET", "boot", Gate::kToken, "", 0, [](Call&) {
                      auto entries = boot::List();
                      if (!entries) return errorJSON(409, entries.error().message());
                      return writeJSON(200, *entries);
                    }});
  // Lenient: a body that does not decode asks for an empty machine, which
  // the coordination server refuses with its own words.
  (void)routes.Add({"POST", "wake", Gate::kToken, "", kSmallBody, [&svc](Call& c) {
                      auto body = c.DecodeLenient<wakeRequest>();
                      auto limited = task::WithTimeout(c.ctx, 20s);
                      auto r = client::RequestWake(limited.ctx, svc.StateDir(), body.machine);
                      limited.cancel();
                      if (!r) return errorJSON(409, r.error().message());
                      return writeJSON(202, *r);
                    }});
}

}  // namespace qm::daemon
