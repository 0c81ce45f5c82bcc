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

void MachineRoutes(Routes& routes, Service& svc, WakeCall wake) {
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
  // Wake-on-LAN. Lenient: a body that does not decode asks for an empty
  // machine, which the coordination server refuses with its own words.
  if (!wake) {
    wake = [&svc](const task::Context& ctx, const std::string& machine) -> errors::Expected<jsonx::Raw> {
      auto r = client::RequestWake(ctx, svc.StateDir(), machine);
      if (!r) return std::unexpected(r.error());
      auto text = jsonx::Marshal(*r);
      if (!text) return errors::Fail(WithStatus(500, text.error().message()));
      return jsonx::Raw{std::move(*text)};
    };
  }
  (void)routes.Add({"POST", "wake", Gate::kToken, "", kSmallBody, [wake](Call& c) {
                      auto body = c.DecodeLenient<wakeRequest>();
                      auto r = Within(c.ctx, 20s, [&](const task::Context& ctx) { return wake(ctx, body.machine); });
                      if (!r) return answerError(r.error(), 409);
                      return rawJSON(202, r->text);
                    }});
}

}  // namespace qm::daemon
