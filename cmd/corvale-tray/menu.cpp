#include "cmd/corvale-tray/menu.h"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "internal/daemon/localapi/api.h"

namespace qm::tray {
namespace {

std::string str(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool isConnectionState(std::string_view s) {
  return s == "Running" || s == "Starting" || s == "Stopped" || s == "NeedsApproval";
}

// The first n bytes and an ellipsis when the text is longer than n+1 bytes.
std::string cut(const std::string& s, std::size_t n) {
  return s.size() > n + 1 ? s.substr(0, n) + "…" : s;
}

Item sep() { return Item{.kind = Item::Separator}; }
Item disabled(std::string title, std::string tooltip = {}) {
  return Item{.title = std::move(title), .tooltip = std::move(tooltip), .disabled = true};
}
Item act(std::string title, std::string tooltip, Action a) {
  return Item{.title = std::move(title), .tooltip = std::move(tooltip), .action = std::move(a)};
}
Action post(std::string path) { return Action{.kind = Action::Post, .arg = std::move(path)}; }
Action route(const char* key, Json value) { return Action{.kind = Action::Route, .key = key, .value = std::move(value)}; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void addRoutingMenu(std::vector<Item>& items, const Snapshot& s) {
  std::vector<const Peer*> exits;
  for (const auto& p : s.peers)
    if (p.exitNode) exits.push_back(&p);
  std::string chosen = s.ExitNode();
  if (!exits.empty() || !chosen.empty()) {
    Item exit{.title = chosen.empty() ? "Exit node: none" : "Exit node: " + chosen,
              .tooltip = "Send internet traffic through another device"};
    exit.submenu.push_back(Item{.kind = Item::Check,
                                .title = "None (use this device's internet)",
                                .checked = chosen.empty(),
                                .action = route("exitNode", "")});
    for (const Peer* p : exits) {
      exit.submenu.push_back(Item{.kind = Item::Check,
                                  .title = p->online ? p->name : p->name + " (offline)",
                                  .tooltip = "Send internet traffic through " + p->name,
                                  .disabled = !p->online,
                                  .checked = equalFold(p->name, chosen),
                                  .action = route("exitNode", p->name)});
    }
    if (!chosen.empty()) {
      exit.submenu.push_back(Item{
          .kind = Item::Check,
          .title = "Block internet if it's down",
          .tooltip = "While the exit node can't be used, block internet traffic instead of sending it out directly",
          .checked = s.ExitNodeStrict(),
          .action = route("exitNodeStrict", !s.ExitNodeStrict())});
    }
    items.push_back(std::move(exit));
  }
  if (!s.routingProblem.empty()) {
    std::string p = s.routingProblem;
    p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    items.push_back(disabled("⚠ " + cut(p, 69), s.routingProblem));
  }
  items.push_back(Item{.kind = Item::Check,
                       .title = "Run as exit node",
                       .tooltip = "Let other devices use this one's internet connection (an admin approves it in the "
                                  "dashboard)",
                       .checked = s.AdvertiseExitNode(),
                       .action = route("advertiseExitNode", !s.AdvertiseExitNode())});
  bool anyRoutes = false;
  for (const auto& p : s.peers) anyRoutes = anyRoutes || !p.routes.empty();
  if (anyRoutes || s.RejectRoutes()) {
    items.push_back(Item{.kind = Item::Check,
                         .title = "Use subnet routes",
                         .tooltip = "Reach networks other devices route for the corvale",
                         .checked = !s.RejectRoutes(),
                         .action = route("rejectRoutes", !s.RejectRoutes())});
  }
}

}  // namespace

std::string Snapshot::ExitNode() const { return str(routing, "exitNode"); }
bool Snapshot::AdvertiseExitNode() const { return flag(routing, "advertiseExitNode"); }
bool Snapshot::ExitNodeStrict() const { return flag(routing, "exitNodeStrict"); }
bool Snapshot::RejectRoutes() const { return flag(routing, "rejectRoutes"); }

errors::Expected<Snapshot> DecodeSnapshot(const Json& doc) {
  if (!doc.is_object()) return errors::Fail("decode status: not an object");
  try {
    Snapshot s;
    s.backendState = str(doc, "backendState");
    s.error = str(doc, "error");
    s.wantRunning = flag(doc, "wantRunning");
    if (auto it = doc.find("self"); it != doc.end() && it->is_object())
      s.self = Self{str(*it, "name"), str(*it, "ipv4")};
    if (auto it = doc.find("peers"); it != doc.end() && it->is_array()) {
      for (const auto& pj : *it) {
        if (!pj.is_object()) continue;
        Peer p{str(pj, "name"), str(pj, "ipv4"), str(pj, "path")};
        p.online = flag(pj, "online");
        if (auto l = pj.find("latencyMs"); l != pj.end() && l->is_number()) p.latencyMs = l->get<double>();
        p.exitNode = flag(pj, "exitNode");
        if (auto r = pj.find("routes"); r != pj.end() && r->is_array())
          for (const auto& x : *r)
            if (x.is_string()) p.routes.push_back(x.get<std::string>());
        s.peers.push_back(std::move(p));
      }
    }
    if (auto it = doc.find("routing"); it != doc.end() && it->is_object()) s.routing = *it;
    if (auto it = doc.find("update"); it != doc.end() && it->is_object())
      s.update = UpdateStatus{str(*it, "latest"), str(*it, "state"), str(*it, "unsupported"), flag(*it, "available")};
    s.routingProblem = str(doc, "routingProblem");
    s.serverUrl = str(doc, "serverUrl");
    return s;
  } catch (const std::exception& e) {
    return errors::Fail("decode status: {}", e.what());
  }
}

std::string StateWords(std::string_view state) {
  if (state == "Running") return "Connected";
  if (state == "Starting") return "Connecting…";
  if (state == "Stopped") return "Disconnected";
  if (state == "LoggingIn") return "Waiting for you to log in…";
  if (state == "NeedsLogin") return "Logged out";
  if (state == "NeedsApproval") return "Waiting for approval";
  return "";
}

std::string PeerLabel(const Peer& p) {
  std::string word;
  if (p.path == "direct" && p.latencyMs > 0)
    word = fmt::format("direct, {:.0f} ms", p.latencyMs);
  else if (p.path == "direct")
    word = "direct";
  else if (p.path == "relay")
    word = "relayed";
  else
    word = p.online ? "connecting" : "offline";
  return fmt::format("{}  {}  ({})", p.name, p.ipv4, word);
}

std::string Key(const View& v) {
  if (v.err) return "err:" + *v.err;
  const Snapshot& s = v.snap;
  std::string k = fmt::format("{}|{}|{}|", s.backendState, s.wantRunning, s.error);
  if (s.self) k += s.self->name + s.self->ipv4;
  for (const auto& p : s.peers)
    k += fmt::format("|{} {} {} {} {} {}", p.name, p.ipv4, p.path, p.online,
                     static_cast<long long>(p.latencyMs / 5), p.exitNode);
  // The whole routing object: every member may show in the menu, and a
  // member changed elsewhere must be seen before the next click.
  k += "|routing=" + s.routing.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.update)
    k += fmt::format("|update={} {} {} {}", s.update->latest, s.update->state, s.update->available,
                     s.update->unsupported);
  k += "|server=" + s.serverUrl;
  return k;
}

Menu Render(const View& v, const RenderEnv& env) {
  Menu m;
  if (v.err) {
    m.icon = Icon::Grey;
    m.tooltip = "Quillmere: service not running";
    m.items.push_back(disabled("Quillmere service isn't running"));
    m.items.push_back(act("Exit", "", Action{.kind = Action::Quit}));
    return m;
  }
  const Snapshot& s = v.snap;
  const std::string& st = s.backendState;
  const bool running = st == "Running";
  const bool conn = isConnectionState(st);
  m.icon = running ? Icon::Colour : Icon::Grey;
  m.tooltip = "Quillmere: " + StateWords(st);
  if (running && s.self) m.tooltip += " (" + s.self->ipv4 + ")";
  auto& items = m.items;
  if (!env.appPath.empty()) {
    items.push_back(act("Open Quillmere", "Show the Quillmere window", Action{.kind = Action::OpenApp, .arg = env.appPath}));
    items.push_back(sep());
  }
  items.push_back(disabled(StateWords(st)));
  if (!s.error.empty()) items.push_back(disabled(cut(s.error, 59), s.error));
  if (st == "NeedsApproval") items.push_back(disabled("An admin must approve this device"));
  if (conn && s.self) {
    items.push_back(sep());
    items.push_back(act(fmt::format("This device: {} ({})", s.self->name, s.self->ipv4), "Copy this device's address",
                        Action{.kind = Action::CopyText, .arg = s.self->ipv4}));
    if (running) {
      Item devices{.title = "Network devices"};
      if (s.peers.empty()) devices.submenu.push_back(disabled("No other devices yet"));
      for (const auto& p : s.peers)
        devices.submenu.push_back(
            act(PeerLabel(p), "Copy " + p.name + "'s address", Action{.kind = Action::CopyText, .arg = p.ipv4}));
      items.push_back(std::move(devices));
      addRoutingMenu(items, s);
    }
  }
  items.push_back(sep());
  if (conn) {
    if (s.wantRunning)
      items.push_back(act("Disconnect", "", post("/localapi/v0/down")));
    else
      items.push_back(act("Connect", "", post("/localapi/v0/up")));
  } else if (st == "LoggingIn") {
    items.push_back(act("Open the login page again", "", Action{.kind = Action::Login}));
    items.push_back(act("Cancel login", "", post("/localapi/v0/logout")));
  } else {
    items.push_back(act("Log in…", "Opens your browser to add this device", Action{.kind = Action::Login}));
  }
  if (s.update && s.update->unsupported.empty()) {
    if (s.update->state == "downloading" || s.update->state == "installing")
      items.push_back(disabled("Updating to " + s.update->latest + "…"));
    else if (s.update->available)
      items.push_back(act("Update to " + s.update->latest, "Install the new version; Quillmere restarts by itself",
                          post("/localapi/v0/update")));
  }
  // The console built in, else the one of the node's coordination server.
  if (std::string console = env.dashboardURL.empty() ? daemon::DashboardURL(s.serverUrl) : env.dashboardURL;
      !console.empty())
    items.push_back(act("Admin console…", console, Action{.kind = Action::OpenURL, .arg = console}));
  if (conn) items.push_back(act("Log out", "", post("/localapi/v0/logout")));
  items.push_back(sep());
  items.push_back(act("Exit", "Close the tray icon (the VPN keeps running)", Action{.kind = Action::Quit}));
  return m;
}

namespace {
bool webLink(std::string_view u) { return u.starts_with("https://") || u.starts_with("http://"); }
}  // namespace

void Run(const Action& a, const Endpoint& ep, const Session& s) {
  auto report = [&](const errors::Error& e) {
    if (s.logf) s.logf("corvale-tray: " + e.message());
  };
  switch (a.kind) {
    case Action::None: return;
    case Action::Quit:
      if (s.quit) s.quit();
      return;
    case Action::OpenApp:
      if (s.openApp) s.openApp(a.arg);
      return;
    case Action::CopyText:
      if (s.copyText) s.copyText(a.arg);
      return;
    case Action::OpenURL:
      if (webLink(a.arg) && s.openURL) s.openURL(a.arg);
      return;
    case Action::Login: {
      Json answer;
      if (auto r = Call(ep, "POST", "/localapi/v0/login", Json{{"serverUrl", ""}}, &answer); !r) return report(r.error());
      std::string url = answer.is_object() ? str(answer, "authUrl") : "";
      if (webLink(url) && s.openURL) s.openURL(url);
      return;
    }
    case Action::Post:
      if (auto r = Call(ep, "POST", a.arg, std::nullopt, nullptr); !r) report(r.error());
      return;
    case Action::Route: {
      Json routing;
      if (auto r = Call(ep, "GET", "/localapi/v0/routing", std::nullopt, &routing); !r) return report(r.error());
      if (!routing.is_object()) return report(errors::Errorf("read the routing preferences: not an object"));
      routing[a.key] = a.value;
      if (auto r = Call(ep, "POST", "/localapi/v0/routing", routing, nullptr); !r) report(r.error());
      return;
    }
  }
}

View Poll(const Endpoint& ep) {
  View v;
  Json doc;
  if (auto r = Call(ep, "GET", "/localapi/v0/status", std::nullopt, &doc); !r) {
    v.err = r.error().message();
    return v;
  }
  auto s = DecodeSnapshot(doc);
  if (!s) {
    v.err = s.error().message();
    return v;
  }
  v.snap = std::move(*s);
  return v;
}

}  // namespace qm::tray
