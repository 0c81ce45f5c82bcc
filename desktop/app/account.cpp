// The account and connection operations: the status record, sign-in and
// sign-out, the tunnel on and off, and the self-update.
#include "desktop/app/app.h"
#include "internal/jsonx/jsonx.h"

namespace qm::desktop {

using daemon::LocalClient;

void App::accountOperations(bridge::Table& t) {
  t.Add("State", bridge::Bind([](App& a) { return a.State(); }));
  t.Add("Setup", bridge::Bind([](App& a) -> errors::Expected<Json> {
          {
            task::MutexLock l(a.mu_);
            a.setup_.clear();
          }
          return errors::Fail("there is no installer step on this computer");
        }));
  t.Add("Login", bridge::Bind([](App& a) { return a.login(); }));
  // The sign-in page the service already has, else a new login.
  t.Add("OpenLogin", bridge::Bind([](App& a) -> errors::Expected<void> {
          auto s = a.opts_.api.Call(&LocalClient::Status);
          if (!s) return std::unexpected(s.error());
          if (!s->authUrl.empty()) return a.openSignIn(s->authUrl);
          return a.login();
        }));
  t.Add("SwitchAccount", bridge::Bind([](App& a) -> errors::Expected<void> {
          if (auto r = a.opts_.api.Call(&LocalClient::Logout); !r) return r;
          return a.login();
        }));
  t.Add("Logout", bridge::Bind([](App& a) { return a.opts_.api.Call(&LocalClient::Logout); }));
  t.Add("Connect", bridge::Bind([](App& a) { return a.opts_.api.Call(&LocalClient::Up); }));
  t.Add("Disconnect", bridge::Bind([](App& a) { return a.opts_.api.Call(&LocalClient::Down); }));
  t.Add("CheckUpdate", bridge::Bind([](App& a) -> errors::Expected<Json> {
          auto u = a.opts_.api.Call(&LocalClient::CheckUpdate);
          if (!u) return std::unexpected(u.error());
          auto text = jsonx::Marshal(*u);
          if (!text) return std::unexpected(text.error());
          return Json::parse(*text);
        }));
  t.Add("UpdateNow", bridge::Bind([](App& a) { return a.opts_.api.Call(&LocalClient::InstallUpdate); }));
}

errors::Expected<void> App::login() {
  auto url = opts_.api.Call(&LocalClient::Login, std::string());
  if (!url) return std::unexpected(url.error());
  return openSignIn(*url);
}

errors::Expected<void> App::openSignIn(const std::string& url) {
  if (url.empty() || shell_.OpenBrowser(url)) return {};
  // No browser started: the page shows where to sign in.
  return errors::Fail("no browser opened: to sign in, open {}", url);
}

}  // namespace qm::desktop
