// The remote-control operations: the permissions this computer gives, the
// running host's session (decisions, links, stop), the per-user settings
// and the recent sessions and favourites, and reaching another machine.
#include <filesystem>

#include <fmt/format.h>

#include "desktop/app/app.h"
#include "desktop/app/relay.h"
#include "desktop/app/snapshot.h"
#include "desktop/app/userfiles.h"
#include "desktop/remote/wayland.h"

namespace qm::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The recent sessions kept, newest first.
constexpr std::size_t kRecentSessions = 12;
// The largest thumbnail kept for a recent session (a JPEG data URL).
constexpr std::size_t kMaxThumb = 65536;

// Nothing to grant in an X11 session; a Wayland session allows neither
// screen recording nor input.
Json permissions() {
  const bool wayland = remote::WaylandSession();
  auto row = [wayland](const char* id, const char* name, std::string why) {
    if (wayland) why += " " + std::string(remote::kWaylandPermission);
    return Json{{"id", id}, {"name", name}, {"why", why}, {"status", wayland ? "missing" : "allowed"}};
  };
  return Json::array(
      {row("screen", "Screen & System Audio Recording", "So someone you allow can see this computer's screen."),
       row("accessibility", "Accessibility", "So they can use its mouse and keyboard."),
       Json{{"id", "network"}, {"name", "Local Network"},
            {"why", "So this computer can connect to your other computers to control them."},
            {"status", "allowed"}}});
}

// The member as the page sent it, or "".
Json member(const Json& o, const char* name) { return o.is_object() && o.contains(name) ? o[name] : Json(""); }

}  // namespace

void App::remoteOperations(bridge::Table& t) {
  t.Add("RemotePermissions", bridge::Bind([](App&) { return permissions(); }));
  t.Add("AskPermission", bridge::Bind([](App&, std::string id) -> errors::Expected<void> {
          if (id != "screen" && id != "accessibility" && id != "network")
            return errors::Fail("no such permission: {}", id);
          if (id != "network" && remote::WaylandSession()) return errors::Fail("{}", remote::kWaylandRefusal);
          return {};
        }));

  // Forwarded to the running remote-control host.
  t.Add("RemoteDecide", bridge::Bind([](App& a, std::string requestID, bool accept, bool always, std::string fqdn) {
          if (accept && always && !fqdn.empty()) {
            auto r = a.UpdateSettings([&](Json& s) {
              if (!s["allowed"].is_array()) s["allowed"] = Json::array();
              for (const auto& allowed : s["allowed"])
                if (allowed == fqdn) return;
              s["allowed"].push_back(fqdn);
            });
            if (r.error) a.logf(fmt::format("remote settings: {}", r.error->message()));
          }
          if (auto h = a.remote()) h->Decide(requestID, accept);
        }));
  t.Add("RemoteBrowserURL", bridge::Bind([](App& a) {
          auto h = a.remote();
          return Json(h ? h->BrowserURL() : "");
        }));
  t.Add("RemoteStop", bridge::Bind([](App& a) {
          if (auto h = a.remote()) h->StopSession();
        }));
  t.Add("RemoteCaptureURL", bridge::Bind([](App& a, std::string id) {
          auto h = a.remote();
          return Json(h ? h->CaptureURL() + "&id=" + id : "");
        }));

  // The settings (remote.json).
  t.Add("RemoteSettings", bridge::Bind([](App& a) { return a.Settings(); }));
  t.Add("SetRemoteOff", bridge::Bind([](App& a, bool off) {
          if (off)
            if (auto h = a.remote()) h->StopSession();
          return a.updateSettings([&](Json& s) { s["off"] = off; });
        }));
  t.Add("ForgetRemoteDevice", bridge::Bind([](App& a, std::string fqdn) {
          return a.updateSettings([&](Json& s) {
            if (!s["allowed"].is_array()) return;
            Json kept = Json::array();
            for (const auto& allowed : s["allowed"])
              if (allowed != fqdn) kept.push_back(allowed);
            s["allowed"] = kept;
          });
        }));

  // Recent sessions and favourites (sessions.json).
  t.Add("RemoteSessions", bridge::Bind([](App& a) {
          task::MutexLock l(a.sessionsMu_);
          return a.loadSessions();
        }));
  // The session first among the recent ones, with the thumbnail it had
  // when it brings none.
  t.Add("SaveRemoteSession", bridge::Bind([](App& a, Json e) -> errors::Expected<Json> {
          std::string fqdn = str(e, "fqdn");
          if (fqdn.empty()) {
            task::MutexLock l(a.sessionsMu_);
            return a.loadSessions();
          }
          std::string thumb = str(e, "thumb");
          if (thumb.size() > kMaxThumb || !thumb.starts_with("data:image/jpeg;base64,")) thumb.clear();
          Json entry{{"fqdn", member(e, "fqdn")}, {"name", member(e, "name")}, {"os", member(e, "os")}};
          entry["at"] = a.clk().Now().Format();
          if (!str(e, "remoteId").empty()) entry["remoteId"] = str(e, "remoteId");
          return a.updateSessions([&](Json& s) {
            Json recent = Json::array();
            std::string keep = thumb;
            for (const auto& r : s["recent"])
              if (str(r, "fqdn") == fqdn && keep.empty()) keep = str(r, "thumb");
            if (!keep.empty()) entry["thumb"] = keep;
            recent.push_back(entry);
            for (const auto& r : s["recent"])
              if (str(r, "fqdn") != fqdn && recent.size() < kRecentSessions) recent.push_back(r);
            s["recent"] = recent;
          });
        }));
  t.Add("ForgetRemoteSession", bridge::Bind([](App& a, std::string fqdn) {
          return a.updateSessions([&](Json& s) {
            Json recent = Json::array();
            for (const auto& r : s["recent"])
              if (str(r, "fqdn") != fqdn) recent.push_back(r);
            s["recent"] = recent;
          });
        }));
  t.Add("SetFavorite", bridge::Bind([](App& a, std::string fqdn, bool on) {
          return a.updateSessions([&](Json& s) {
            Json favs = Json::array();
            for (const auto& f : s["favorites"])
              if (f != fqdn) favs.push_back(f);
            if (on) favs.push_back(fqdn);
            s["favorites"] = favs;
          });
        }));

  // Reaching another machine's screen.
  t.Add("RemoteConnectID", bridge::Bind([](App& a, std::string remoteID) { return a.remoteConnectID(remoteID); }));
  t.Add("RemoteDialURL", bridge::Bind([](App& a, std::string to) -> errors::Expected<Json> {
          auto u = a.relay_->DialURL(to);
          if (!u) return std::unexpected(u.error());
          return Json(*u);
        }));
}

// Asks the service for the machine behind a remote-screen ID, then waits
// (30 status reads 500 ms apart) until the machine shows up in the status.
errors::Expected<Json> App::remoteConnectID(const std::string& remoteID) {
  auto link = opts_.api.Call(&daemon::LocalClient::LinkRemote, remoteID);
  if (!link) return std::unexpected(link.error());
  const std::string name = link->name, ipv4 = link->ipv4;
  auto ctx = task::WithClock(task::Context(), clk());
  constexpr int kTries = 30;
  for (int i = 0; i < kTries; i++) {
    if (i > 0) ctx.Sleep(500ms);
    auto doc = opts_.api.Call(&daemon::LocalClient::Status);
    if (!doc || ipv4.empty()) continue;
    const Json snap = ProjectSnapshot(*doc);
    for (const auto& p : snap["peers"]) {
      if (str(p, "ipv4") != ipv4) continue;
      if (flag(p, "online")) return p;
      return errors::Fail("{} is offline", name);
    }
  }
  return errors::Fail("couldn't reach {}; try again", name);
}

// Recent sessions and favourites: sessions.json.
Json App::loadSessions() {
  Json s{{"recent", Json::array()}, {"favorites", Json::array()}};
  auto f = ReadUserFile((fs::path(opts_.configDir) / "sessions.json").string());
  if (f && f->is_object()) {
    if (f->contains("recent") && (*f)["recent"].is_array())
      for (const auto& r : (*f)["recent"])
        if (r.is_object()) s["recent"].push_back(r);
    if (f->contains("favorites") && (*f)["favorites"].is_array())
      for (const auto& x : (*f)["favorites"])
        if (x.is_string()) s["favorites"].push_back(x);
  }
  return s;
}

errors::Expected<Json> App::updateSessions(const std::function<void(Json&)>& change) {
  task::MutexLock l(sessionsMu_);
  Json s = loadSessions();
  change(s);
  if (auto w = WriteUserFile((fs::path(opts_.configDir) / "sessions.json").string(),
                             s.dump(-1, ' ', false, Json::error_handler_t::replace));
      !w)
    return std::unexpected(w.error());
  return s;
}

}  // namespace qm::desktop
