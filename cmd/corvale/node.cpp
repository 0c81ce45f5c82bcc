// The node commands: up, run, status, down and logout, through the service
// when it answers, otherwise in this process.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "cmd/corvale/signals.h"
#include "internal/cli/align.h"
#include "internal/client/engine/engine.h"
#include "internal/client/login.h"
#include "internal/client/records/state.h"
#include "internal/task/context.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

using clock::Time;
constexpr std::string_view kProgram = version::kProgramName;

// The time since t rounded to whole seconds, as "45s", "2m5s" or "1h0m3s".
std::string ago(const Env& env, const Time& t) {
  auto d = env.clk->Now().Sub(t);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  if (d.count() < 0) secs = std::chrono::duration_cast<std::chrono::seconds>(d - std::chrono::milliseconds(500));
  return text::FormatDuration(secs);
}

std::string localTime(const Time& t, const char* format) {
  std::time_t secs = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string latency(double ms) { return ms > 0 ? fmt::format("{:.1f} ms", ms) : "-"; }

client::Options nodeOptions(Env& env, const std::string& stateDir, bool configOnly, const std::string& engine) {
  client::Options o;
  o.StateDir = stateDir;
  o.ConfigOnly = configOnly;
  o.Engine = client::ParseEngine(engine);
  o.Logf = env.logf;
  return o;
}

// The status of the service, or its error.
errors::Expected<daemon::Snapshot> status(Env& env) { return env.api.Status(); }

// Waits pollEvery on the command's clock; the commands poll the service at
// that pace.
void pause(Env& env) { (void)task::WithClock(task::Context(), *env.clk).Sleep(env.pollEvery); }

// The status once its state is no longer `last`, or after pollEvery. The
// service answers the moment the state changes; one that cannot wait
// answers at once, and the rest of the period passes here.
errors::Expected<daemon::Snapshot> nextStatus(Env& env, const std::string& last) {
  const task::Context ctx = task::WithClock(task::Context(), *env.clk);
  auto start = ctx.MonoNow();
  auto s = env.api.StatusChange(last, env.pollEvery);
  if (!s || s->backendState == last) (void)ctx.SleepUntil(start + env.pollEvery);
  return s;
}

errors::Expected<void> connectedLine(Env& env, const daemon::Snapshot& s) {
  if (s.self) {
    env.out << fmt::format("Connected as {} ({}).\n", text::Escaped(s.self->name), text::Escaped(s.self->ipv4));
  } else {
    env.out << "Connected.\n";
  }
  return {};
}

errors::Expected<void> waitConnected(Env& env) {
  bool approvalNoted = false;
  std::string last;  // the state last seen; none before the first answer
  for (int poll = 0; poll < 30; ++poll) {
    auto s = last.empty() ? status(env) : nextStatus(env, last);
    if (!s) {
      pause(env);
      continue;
    }
    last = s->backendState;
    if (s->backendState == daemon::kRunning) return connectedLine(env, *s);
    if (s->backendState == daemon::kNeedsLogin && !s->error.empty()) return errors::Fail("{}", s->error);
    if (s->backendState == daemon::kNeedsApproval && !approvalNoted) {
      env.out << "Joined. An admin needs to approve this machine in the dashboard; it connects as soon as they do.\n";
      env.out.flush();
      approvalNoted = true;
    }
  }
  if (!approvalNoted) env.out << fmt::format("Connecting... (check `{} status`)\n", kProgram);
  return {};
}

errors::Expected<void> daemonUp(Env& env, const std::string& serverURL) {
  auto s = status(env);
  if (!s) return std::unexpected(s.error());
  if (s->backendState != daemon::kNeedsLogin && s->backendState != daemon::kLoggingIn) {
    if (auto r = env.api.Up(); !r) return r;
    return waitConnected(env);
  }
  auto url = env.api.Login(serverURL);
  if (!url) return std::unexpected(url.error());
  env.out << fmt::format("\nTo add this machine to your corvale, open:\n\n\t{}\n\nWaiting for approval...\n",
                         text::Escaped(*url));
  env.out.flush();
  bool approvalNoted = false;
  std::string last = s->backendState;
  for (;;) {
    auto now = nextStatus(env, last);
    if (!now) return std::unexpected(now.error());
    last = now->backendState;
    if (now->backendState == daemon::kRunning) return connectedLine(env, *now);
    if (now->backendState == daemon::kNeedsApproval && !approvalNoted) {
      env.out << "Logged in. An admin needs to approve this machine in the dashboard...\n";
      env.out.flush();
      approvalNoted = true;
    }
    if (now->backendState == daemon::kNeedsLogin) {
      if (now->error.empty()) return errors::Fail("login cancelled");
      return errors::Fail("{}", now->error);
    }
  }
}

errors::Expected<void> daemonUpWithKey(Env& env, const std::string& serverURL, const std::string& authKey,
                                       const std::string& hostname) {
  auto s = status(env);
  if (!s) return std::unexpected(s.error());
  if (s->backendState == daemon::kNeedsLogin || s->backendState == daemon::kLoggingIn) {
    if (auto r = env.api.LoginWithKey(serverURL, authKey, hostname); !r) return r;
    return waitConnected(env);
  }
  env.out << fmt::format(
      "Already logged in, so the auth key wasn't used (run `{} logout` first to join with it).\n", kProgram);
  return daemonUp(env, serverURL);
}

void printRelay(std::ostream& out, const std::optional<client::RelayStatus>& relay) {
  if (!relay) return;
  std::string how = relay->connected       ? (relay->udp ? "connected, over UDP" : "connected")
                    : relay->error.empty() ? "not connected"
                                           : "not connected: " + relay->error;
  out << fmt::format("Relay: {} ({})\n", text::Escaped(relay->url), text::Escaped(how));
}

void printMapLines(std::ostream& out, const std::optional<client::RelayStatus>& relay, const std::string& portMapping,
                   const std::string& lanGames) {
  printRelay(out, relay);
  if (!portMapping.empty()) out << fmt::format("Port mapping: {}\n", text::Escaped(portMapping));
  if (!lanGames.empty()) out << fmt::format("LAN games: {}\n", text::Escaped(lanGames));
}

// The report of the service's status document s.
errors::Expected<void> daemonStatus(Env& env, const daemon::Snapshot& s) {
  std::ostream& out = env.out;
  std::string_view word = stateWord(s.backendState);
  if (s.self) {
    out << fmt::format("{}  {}  {}  ({})\n", text::Escaped(s.self->ipv4), text::Escaped(s.self->fqdn), word,
                       text::Escaped(s.serverUrl));
  } else {
    out << fmt::format("{}  ({})\n", word, text::Escaped(s.serverUrl));
  }
  if (!s.error.empty()) out << "Problem: " << text::Escape(s.error) << '\n';
  if (!s.authUrl.empty()) out << "Log in at: " << text::Escape(s.authUrl) << '\n';
  if (s.backendState != daemon::kRunning) return {};

  printResilience(out, s.offlineMapFrom, s.repaired);
  printLock(out, s.lock, s.self ? s.self->name : std::string());
  printMapLines(out, s.relay, s.portMapping, s.lanGames);
  printRouting(out, s.routing);
  cli::Table table(7, s.peers.size() + 1);
  for (std::string_view head : {"ADDRESS", "NAME", "OS", "PATH", "LATENCY", "HANDSHAKE", "ROUTES"}) table.Cell(head);
  std::string path;
  for (const auto& p : s.peers) {
    table.Cell(p.ipv4);
    table.Cell(p.name);
    table.Cell(p.os);
    if (p.path == "direct") {
      path.assign("direct ").append(p.endpoint);
      table.Cell(path);
    } else {
      table.Cell(!p.online && p.path == "none" ? std::string_view("offline") : std::string_view(p.path));
    }
    table.Cell(latency(p.latencyMs));
    if (p.lastHandshake) table.Cell(ago(env, *p.lastHandshake) + " ago");
    else table.Cell("-");
    std::vector<std::string> routes = p.routes;
    if (p.exitNode) routes.insert(routes.begin(), "0.0.0.0/0");
    table.Cell(routesNote(routes));
  }
  std::string text = "\n";
  table.AppendTo(text);
  if (s.peers.empty()) text += "(no other devices yet)\n";
  out << text;
  return {};
}

// Why the service cannot be reached: a token file that this user may not
// read (not in group corvale), or no service at all.
errors::Expected<void> serviceUnreachable(Env& env) {
  if (env.api.TokenDenied()) {
    return errors::Fail(
        "this user may not use the Quillmere service: join group corvale (`sudo usermod -aG corvale $USER`), then "
        "log in again");
  }
#ifdef __APPLE__
  return errors::Fail("the Quillmere service isn't running: start it with `sudo {} service install`", kProgram);
#else
  return errors::Fail(
      "the Quillmere service isn't running: start it with `sudo systemctl start corvaled` (or install it with `sudo "
      "{} service install`)",
      kProgram);
#endif
}

errors::Expected<void> localStatus(Env& env, const std::string& stateDir) {
  auto st = client::LoadState(stateDir);
  if (st.error) return errors::Fail(errors::Wrap(*st.error, "read state"));
  if (!st.exists || st.value.nodeToken.empty()) {
    return errors::Fail("not registered: run `{} up --auth-key ...`", kProgram);
  }
  auto stat = client::LoadStatus(stateDir);
  if (stat.error) return errors::Fail(errors::Wrap(*stat.error, "read status"));
  std::ostream& out = env.out;
  const client::State& node = st.value;
  out << fmt::format("{}  {}.{}  ({})\n", text::Escaped(node.ipv4), text::Escaped(node.name), text::Escaped(node.domain),
                     text::Escaped(node.serverUrl));
  if (!stat.exists) {
    out << fmt::format("No network map yet; is `{0} up` or `{0} run` running?\n", kProgram);
    return {};
  }
  const client::Status& s = stat.value;
  printResilience(out, s.offlineMapFrom, s.repaired);
  printMapLines(out, s.relay, s.portMapping, s.lanGames);
  if (auto routing = client::LoadPrefs(stateDir); !routing.error) printRouting(out, routing.value);

  std::map<std::string_view, const client::PeerConn*> conns;
  for (const auto& c : s.conns) conns[c.nodeKey] = &c;
  std::string table = "\n" + cli::Row({"ADDRESS", "NAME", "OS", "STATUS", "PATH", "LATENCY", "HANDSHAKE", "ROUTES"});
  for (const auto& p : s.peers) {
    std::string state = p.online ? "online" : "offline, last seen " + localTime(p.lastSeen, "%b %-d %H:%M");
    std::string path = p.endpoints.empty() ? "-" : "endpoint " + p.endpoints.front();
    std::string lat = "-", hs = "-";
    if (auto it = conns.find(p.nodeKey); it != conns.end()) {
      const client::PeerConn& c = *it->second;
      path = c.path == "direct" ? "direct " + c.endpoint : c.path;
      lat = latency(c.latencyMs);
      if (!c.lastHandshake.IsZero()) hs = ago(env, c.lastHandshake) + " ago";
    }
    table += cli::Row({p.ipv4, p.name, p.os, state, path, lat, hs, routesNote(p.routes)});
  }
  out << cli::AlignColumns(table);
  if (s.peers.empty()) out << "(no peers yet)\n";
  out << fmt::format("\nUpdated {} ago.\n", ago(env, s.updatedAt));
  return {};
}

}  // namespace

std::string_view stateWord(std::string_view backendState) {
  if (backendState == daemon::kRunning) return "connected";
  if (backendState == daemon::kStarting) return "connecting";
  if (backendState == daemon::kStopped) return "disconnected";
  if (backendState == daemon::kLoggingIn) return "waiting for login";
  if (backendState == daemon::kNeedsLogin) return "logged out";
  if (backendState == daemon::kNeedsApproval) return "waiting for an admin to approve this machine";
  return "";
}

std::string routesNote(const std::vector<std::string>& routes) {
  std::vector<std::string> parts;
  for (const auto& r : routes) {
    if (r == "0.0.0.0/0") parts.insert(parts.begin(), "exit node");
    else parts.push_back(r);
  }
  if (parts.empty()) return "-";
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

void printRouting(std::ostream& out, const client::Prefs& prefs) {
  if (!prefs.exitNode.empty() && prefs.exitNodeStrict) {
    out << fmt::format("Exit node: {} (internet traffic goes through it, and is blocked while it can't be used)\n",
                       text::Escaped(prefs.exitNode));
  } else if (!prefs.exitNode.empty()) {
    out << fmt::format("Exit node: {} (internet traffic goes through it while it's online)\n",
                       text::Escaped(prefs.exitNode));
  }
  std::string offering = routesNote(prefs.Advertised());
  if (offering != "-") {
    out << fmt::format("Offering: {} (approve on the dashboard's Routes page)\n", text::Escaped(offering));
  }
  if (prefs.rejectRoutes) out << "Not using other machines' subnet routes (--accept-routes=false)\n";
}

void printResilience(std::ostream& out, const std::optional<Time>& offlineMapFrom,
                     const std::optional<client::Repair>& repaired) {
  if (offlineMapFrom) {
    out << fmt::format("Offline mode: using the device list from {} (the coordination server can't be reached)\n",
                       localTime(*offlineMapFrom, "%Y-%m-%d %H:%M"));
  }
  if (repaired) {
    out << fmt::format("Reconnected after a stale connection at {} ({})\n", localTime(repaired->at, "%Y-%m-%d %H:%M"),
                       text::Escaped(repaired->reason));
  }
}

void printLock(std::ostream& out, const std::optional<client::LockInfo>& lock, const std::string& ownName) {
  if (!lock || !lock->on) return;
  if (!lock->selfSigned) {
    out << fmt::format(
        "Device signing: this device isn't signed yet, so locked devices won't connect to it. On a trusted device, "
        "run `{} lock sign {}`.\n",
        kProgram, ownName.empty() ? "<this device's name>" : text::Escape(ownName));
  }
  for (const auto& name : lock->lockedOut) {
    out << fmt::format("Device signing: {} isn't signed yet: sign it from a trusted device (`{} lock sign {}`).\n",
                       text::Escaped(name), kProgram, text::Escaped(name));
  }
  if (!lock->refused.empty()) {
    out << fmt::format("Device signing: refused a change from the coordination server: {}\n",
                       text::Escaped(lock->refused));
  }
}

namespace {

bool inProcessOnlyGiven(const cli::FlagSet& fs, const std::vector<std::string_view>& inProcessOnly) {
  for (const auto& name : fs.Given()) {
    for (auto only : inProcessOnly) {
      if (name == only) return true;
    }
  }
  return false;
}

}  // namespace

bool useDaemon(Env& env, const cli::FlagSet& fs, const std::vector<std::string_view>& inProcessOnly) {
  if (inProcessOnlyGiven(fs, inProcessOnly)) return false;
  return static_cast<bool>(env.api.Status());
}

errors::Expected<void> upCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "up");
  UpFlags u = upFlags(env, f.fs);
  RouteFlags rf = routeFlags(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  if (auto r = noArguments(f.fs); !r) return r;
  std::vector<std::string_view> only = {"state-dir", "config-only", "interface", "port", "engine"};
  // A host name goes to the service only with an auth key.
  if (u.authKey->empty()) only.push_back("hostname");
  bool via = useDaemon(env, f.fs, only);
  if (auto r = saveRouting(env, rf, via, *u.common.stateDir); !r) return std::unexpected(r.error());
  if (via) {
    if (!u.authKey->empty()) return daemonUpWithKey(env, *u.server, *u.authKey, *u.hostname);
    return daemonUp(env, *u.server);
  }
  client::JoinConfig join;
  join.ServerURL = *u.server;
  join.AuthKey = *u.authKey;
  join.Hostname = *u.hostname;
  join.Interface = *u.interface;
  join.ListenPort = static_cast<int>(*u.port);
  SignalContext sig;
  return client::Up(sig.ctx(), nodeOptions(env, *u.common.stateDir, *u.common.configOnly, *u.engine), join,
                    client::defaultEnv());
}

errors::Expected<void> runCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "run");
  CommonFlags c = commonFlags(f.fs);
  std::string* engine = engineFlag(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  if (auto r = noArguments(f.fs); !r) return r;
  SignalContext sig;
  return client::Run(sig.ctx(), nodeOptions(env, *c.stateDir, *c.configOnly, *engine), client::defaultEnv());
}

errors::Expected<void> statusCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "status");
  CommonFlags c = commonFlags(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  if (auto r = noArguments(f.fs); !r) return r;
  // The status that shows the service answers is the one reported: a
  // document of thousands of peers is asked for and read once, not twice.
  if (!inProcessOnlyGiven(f.fs, {"state-dir"})) {
    if (auto s = env.api.Status()) return daemonStatus(env, *s);
  }
  auto r = localStatus(env, *c.stateDir);
  if (r || !f.fs.Given().empty()) return r;
  // Nothing to show from here: say why the service didn't answer.
  return serviceUnreachable(env);
}

errors::Expected<void> downCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "down");
  CommonFlags c = commonFlags(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  if (auto r = noArguments(f.fs); !r) return r;
  if (useDaemon(env, f.fs, {"state-dir", "config-only"})) {
    if (auto r = env.api.Down(); !r) return r;
    env.out << fmt::format("Disconnected. Run `{} up` to reconnect.\n", kProgram);
    return {};
  }
  if (auto r = client::Down(nodeOptions(env, *c.stateDir, *c.configOnly, "")); !r) return r;
  env.out << fmt::format("Tunnel removed. Run `{} up` to bring it back.\n", kProgram);
  return {};
}

errors::Expected<void> logoutCmd(Env& env, const std::vector<std::string>& args) {
  if (auto h = helpAsked(env, args, "usage: {0} logout\n\nDisconnects and forgets this machine's login.\n")) return *h;
  if (auto r = env.api.Logout(); !r) return r;
  env.out << fmt::format("Logged out. Run `{} up` to log in again.\n", kProgram);
  return {};
}

}  // namespace qm::corvale
