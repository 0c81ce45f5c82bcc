// The window operations: its controls, links opened in the browser, the
// relaunch, and the sizes of the remote-screen views.
#include <algorithm>
#include <cctype>

#include "desktop/app/app.h"
#include "desktop/app/snapshot.h"
#include "internal/daemon/localapi/api.h"
#include "internal/text/text.h"

namespace qm::desktop {

namespace {

// An https link with a host, its scheme lower-cased; nullopt otherwise.
std::optional<std::string> webLink(std::string_view u) {
  auto colon = u.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(u.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") return std::nullopt;
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  std::string_view host = authority.substr(authority.find('@') == std::string_view::npos ? 0 : authority.find('@') + 1);
  host = host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  if (host.empty()) return std::nullopt;
  for (unsigned char c : u)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  return "https:" + std::string(rest);
}

// The main view (400 x 640, at least 360 x 480) or the remote screen's.
void remoteView(Shell& shell, bool on) {
  if (on) {
    shell.SetMinSize(640, 420);
    shell.SetSize(1280, 800);
  } else {
    shell.SetFullscreen(false);
    shell.SetSize(400, 640);
    shell.SetMinSize(360, 480);
  }
  shell.Center();
}

}  // namespace

void App::windowOperations(bridge::Table& t) {
  t.Add("Platform", bridge::Bind([](App&) { return Json("linux"); }));
  t.Add("Minimise", bridge::Bind([](App& a) { a.shell_.Minimise(); }));
  t.Add("Close", bridge::Bind([](App& a) { a.shell_.Quit(); }));
  t.Add("Focus", bridge::Bind([](App& a) { a.shell_.Focus(); }));
  t.Add("OpenURL", bridge::Bind([](App& a, std::string url) -> errors::Expected<void> {
          auto link = webLink(url);
          if (!link) return errors::Fail("not a web link: {}", text::Quote(url));
          a.shell_.OpenBrowser(*link);
          return {};
        }));
  t.Add("OpenAdmin", bridge::Bind([](App& a) -> errors::Expected<void> {
          std::string url = a.dashboardURL();
          if (url.empty()) return errors::Fail("this computer doesn't know its network's admin console yet");
          a.shell_.OpenBrowser(url);
          return {};
        }));
  t.Add("ReopenApp", bridge::Bind([](App& a) -> errors::Expected<void> {
          if (auto r = a.shell_.Relaunch(); !r) return r;
          a.shell_.Quit();
          return {};
        }));
  t.Add("RemoteView", bridge::Bind([](App& a, bool on) { remoteView(a.shell_, on); }));
  // The window fitted to a remote screen of w x h on the screen it is on
  // (else the primary one); a full-screen or maximised window stays.
  t.Add("RemoteFit", bridge::Bind([](App& a, long long w, long long h) {
          if (w <= 0 || h <= 0 || a.shell_.FullscreenOrMaximised()) return;
          auto screens = a.shell_.Screens();
          if (screens.empty()) return;
          const Shell::Screen* pick = &screens[0];
          auto cur = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.current; });
          auto prim = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.primary; });
          if (cur != screens.end())
            pick = &*cur;
          else if (prim != screens.end())
            pick = &*prim;
          auto [ww, wh] = FitWindow(static_cast<int>(w), static_cast<int>(h), pick->width, pick->height);
          a.shell_.SetSize(ww, wh);
          a.shell_.Center();
        }));
  t.Add("RemoteFullscreen", bridge::Bind([](App& a, bool on) { a.shell_.SetFullscreen(on); }));
  t.Add("RemoteHome", bridge::Bind([](App& a, bool on) {
          if (!on) return remoteView(a.shell_, false);
          a.shell_.SetMinSize(720, 560);
          a.shell_.SetSize(980, 680);
          a.shell_.Center();
        }));
}

std::string App::dashboardURL() {
  if (!opts_.dashboardURL.empty()) return opts_.dashboardURL;
  auto snap = Snapshot();
  return daemon::DashboardURL(snap ? str(*snap, "serverUrl") : "");
}

}  // namespace qm::desktop
