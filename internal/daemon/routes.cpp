#include "internal/daemon/routes.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "internal/client/serve/config.h"
#include "internal/daemon/server.h"
#include "internal/daemon/signing.h"
#include "internal/netio/query.h"
#include "internal/version/version.h"

namespace qm::daemon {

using namespace std::chrono_literals;
using netio::Response;

netio::Response errorJSON(int status, std::string_view text) {
  ErrorBody body{std::string(text)};
  netio::Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = jsonx::Marshal(body).value_or(R"({"error":""})") + "\n";
  return r;
}

netio::Response answerError(const errors::Error& err, int code) {
  if (const auto* s = err.As<HTTPStatus>()) code = s->code;
  return errorJSON(code, err.message());
}

netio::Response rawJSON(int status, std::string body) {
  netio::Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = std::move(body) + "\n";
  return r;
}

namespace {

constexpr std::string_view kPrefix = "/localapi/v0/";

// A deadline for a route's work, under the request's own context.
struct Deadline {
  task::Context ctx;
  task::CancelFunc cancel;
  Deadline(const task::Context& parent, std::chrono::milliseconds d) {
    auto w = task::WithTimeout(parent, d);
    ctx = w.ctx;
    cancel = w.cancel;
  }
  ~Deadline() { cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
};

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Matches the path below the prefix against a pattern; fills id.
bool match(std::string_view pattern, std::string_view path, std::string& id) {
  auto want = segments(pattern);
  auto got = segments(path);
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      if (got[i].empty()) return false;
      id = unescape(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

std::string program() { return std::string(version::kProgramName); }

}  // namespace

errors::Expected<void> Routes::Add(Route r) {
  for (const auto& have : table_) {
    if (have.method == r.method && have.path == r.path) {
      return errors::Fail("local API: {} {} is on the route table twice", r.method, r.path);
    }
  }
  table_.push_back(std::move(r));
  return {};
}

Routes::Match Routes::Find(std::string_view method, std::string_view path) const {
  Match m;
  if (!path.starts_with(kPrefix)) return m;
  std::string_view rest = path.substr(kPrefix.size());
  for (const auto& route : table_) {
    std::string id;
    if (!match(route.path, rest, id)) continue;
    if (route.method == method) {
      m.route = &route;
      m.id = std::move(id);
      m.allow.clear();
      return m;
    }
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += route.method;
  }
  return m;
}

void ConnectionRoutes(Routes& routes, Service& svc) {
  auto status = [&svc] {
    auto text = svc.StatusText();
    if (!text) return errorJSON(500, text.error().message());
    return rawJSON(200, std::move(*text));
  };
  auto add = [&routes](Route r) { (void)routes.Add(std::move(r)); };
  // With ?state=S&wait=MS the answer waits, up to MS milliseconds, until
  // the state is no longer S: a client that waits for a change learns of it
  // at once instead of polling.
  add({"GET", "status", Gate::kToken, "", 0, [&svc, status](Call& c) {
         std::string state = netio::QueryValue(c.req.target, "state");
         std::int64_t ms = 0;
         std::string wait = netio::QueryValue(c.req.target, "wait");
         auto [end, ec] = std::from_chars(wait.data(), wait.data() + wait.size(), ms);
         if (state.empty() || ec != std::errc() || end != wait.data() + wait.size() || ms <= 0) return status();
         auto limit = std::min(std::chrono::milliseconds(ms), kMaxStatusWait);
         return writeJSON(200, svc.StatusChange(c.ctx, state, limit));
       }});
  // Whoever brings the node up becomes its owner on this machine (root,
  // through sudo, keeps the owner recorded before).
  auto noteOwner = [&svc](const Call& c) {
    if (auto uid = c.api.callerUID(c.req)) svc.NoteOwner(*uid);
  };
  add({"POST", "up", Gate::kToken, "", 0, [&svc, status, noteOwner](Call& c) {
         if (auto r = svc.Up(); !r) return answerError(r.error(), 409);
         noteOwner(c);
         return status();
       }});
  add({"POST", "down", Gate::kGuard, "disconnecting", 0, [&svc, status](Call&) {
         if (auto r = svc.Down(); !r) return answerError(r.error(), 500);
         return status();
       }});
  // A login decides which coordination server the root service obeys, so
  // lockdown guards it as it guards signing out.
  add({"POST", "login", Gate::kGuard, "logging in again", 4096, [&svc, status, noteOwner](Call& c) {
         auto body = c.DecodeLenient<LoginRequest>();
         if (!body.serverUrl.empty() && !body.serverUrl.starts_with("https://") &&
             !body.serverUrl.starts_with("http://")) {
           return errorJSON(400, "serverUrl must be an http(s) URL");
         }
         if (body.hostname.size() >= 256) return errorJSON(400, "hostname is too long");
         // One that would replace the registration or move it to another
         // server takes the root token.
         if (!c.api.isRoot(c.req)) {
           Registration reg = svc.CurrentRegistration();
           bool otherServer =
               !body.serverUrl.empty() && trimSlashes(body.serverUrl) != trimSlashes(reg.serverUrl);
           bool replaces = reg.registered && body.authKey.empty();
           if (otherServer || replaces) {
             return errorJSON(403,
                              "replacing this machine's login or its coordination server takes an administrator: "
                              "run it with sudo");
           }
         }
         if (!body.authKey.empty()) {
           auto r = svc.LoginWithKey(body.serverUrl, body.authKey, body.hostname);
           if (!r) return answerError(r.error(), r.error().Is(ErrAlreadyLoggedIn) ? 409 : 502);
           noteOwner(c);
           return status();
         }
         auto url = svc.Login(body.serverUrl);
         if (!url) return answerError(url.error(), 502);
         noteOwner(c);
         return writeJSON(200, LoginURL{*url});
       }});
  add({"POST", "logout", Gate::kGuard, "signing out", 0, [&svc, status](Call&) {
         if (auto r = svc.Logout(); !r) return answerError(r.error(), 500);
         return status();
       }});
  add({"GET", "routing", Gate::kToken, "", 0, [&svc](Call&) {
         auto prefs = client::LoadPrefs(svc.StateDir());
         if (prefs.error) return errorJSON(500, prefs.error->message());
         return writeJSON(200, prefs.value);
       }});
  add({"POST", "routing", Gate::kToken, "", 8192, [&svc](Call& c) {
         auto body = c.Decode<client::Prefs>();
         if (!body) return badRequest();
         auto prefs = body->Clean();
         if (!prefs) return errorJSON(400, prefs.error().message());
         if (auto r = client::SavePrefs(svc.StateDir(), *prefs); !r) return errorJSON(500, r.error().message());
         svc.Poke();
         return writeJSON(200, *prefs);
       }});
}

void SwitchRoutes(Routes& routes, Service& svc) {
  auto add = [&routes](Route r) { (void)routes.Add(std::move(r)); };
  add({"GET", "agents", Gate::kToken, "", 0,
       [&svc](Call&) { return writeJSON(200, AgentsSwitch{svc.AgentsOff()}); }});
  // Turning agents on takes root or the app (consulted only then); turning
  // them off, or repeating the current value, only the token.
  add({"POST", "agents", Gate::kToken, "", kSmallBody, [&svc](Call& c) {
         auto body = c.Decode<AgentsSwitch>();
         if (!body) return badRequest();
         if (!body->off && svc.AgentsOff() && !c.api.isRoot(c.req) && c.api.fromApp(c.req)) {
           return errorJSON(403, fmt::format("turn agents on in the Quillmere app, or run `{} agents on` as an "
                                             "administrator (sudo)",
                                             program()));
         }
         svc.SetAgentsOff(body->off);
         return writeJSON(200, AgentsSwitch{svc.AgentsOff()});
       }});
  add({"GET", "terminal", Gate::kToken, "", 0,
       [&svc](Call&) { return writeJSON(200, TerminalSwitch{svc.TerminalOn()}); }});
  // Turning terminal sessions on takes root.
  add({"POST", "terminal", Gate::kToken, "", kSmallBody, [&svc](Call& c) {
         auto body = c.Decode<TerminalSwitch>();
         if (!body) return badRequest();
         if (body->on && !svc.TerminalOn() && !c.api.isRoot(c.req)) {
           return errorJSON(403, fmt::format("turning terminal sessions on takes an administrator: run `{} terminal "
                                             "on` with sudo (on Windows, from an administrator's terminal)",
                                             program()));
         }
         svc.SetTerminalOn(body->on);
         return writeJSON(200, TerminalSwitch{svc.TerminalOn()});
       }});
  // The challenges only for the app.
  add({"GET", "agent/requests", Gate::kToken, "", 0, [&svc](Call& c) {
         bool app = !c.api.fromApp(c.req).has_value();
         return writeJSON(200, svc.AgentRequests(app));
       }});
}

void ServeRoutes(Routes& routes, ServeConfig* serve) {
  // Not owned: the caller keeps it beyond the routes.
  ServeRoutes(routes, std::shared_ptr<ServeConfig>(std::shared_ptr<void>(), serve));
}

void ServeRoutes(Routes& routes, std::shared_ptr<ServeConfig> serve) {
  (void)routes.Add({"GET", "serve", Gate::kToken, "", 0, [serve](Call&) { return answer(serve->Entries(), 500); }});
  (void)routes.Add({"POST", "serve", Gate::kToken, "", 4096, [serve](Call& c) {
                      auto req = c.Decode<ServeRequest>();
                      if (!req) return badRequest();
                      return answer(serve->ApplyServe(*req), 400);
                    }});
}

namespace {

// serve.json in the state directory. The control client notices a change
// by itself (it compares the served services every 2 s).
class stateDirServe final : public ServeConfig {
 public:
  explicit stateDirServe(Service& svc) : svc_(svc) {}
  errors::Expected<jsonx::Raw> Entries() override {
    auto loaded = client::LoadServeConfig(svc_.StateDir());
    if (loaded.error) return std::unexpected(*loaded.error);
    return raw(loaded.entries);
  }
  errors::Expected<jsonx::Raw> ApplyServe(const ServeRequest& req) override {
    auto entries = client::ApplyServe(svc_.StateDir(), req.service, req.port, req.target, req.remove);
    if (!entries) return std::unexpected(entries.error());
    return raw(*entries);
  }

 private:
  static errors::Expected<jsonx::Raw> raw(std::vector<client::ServeEntry> entries) {
    auto text = jsonx::Marshal(client::ServeConfig{std::move(entries)});
    if (!text) return std::unexpected(text.error());
    return jsonx::Raw{std::move(*text)};
  }
  Service& svc_;
};

}  // namespace

std::shared_ptr<ServeConfig> StateDirServe(Service& svc) { return std::make_shared<stateDirServe>(svc); }

void DeviceSigningRoutes(Routes& routes, Service& svc, DeviceSigning* signing) {
  // Not owned: the caller keeps it beyond the routes.
  DeviceSigningRoutes(routes, svc, std::shared_ptr<DeviceSigning>(std::shared_ptr<void>(), signing));
}

std::string LockRefusal() {
  return fmt::format(
      "device signing takes an administrator: run `{} lock` with sudo (on Windows, from an administrator's "
      "terminal)",
      program());
}

std::optional<netio::Response> BadLockAction(std::string_view action) {
  if (action != "init" && action != "add" && action != "remove" && action != "sign" && action != "disable") {
    return errorJSON(400, R"(action is "init", "add", "remove", "sign" or "disable")");
  }
  return std::nullopt;
}

std::optional<netio::Response> BadLockdownAction(std::string_view action) {
  if (action != "on" && action != "confirm" && action != "off") {
    return errorJSON(400, R"(action is "on", "confirm" or "off")");
  }
  return std::nullopt;
}

void DeviceSigningRoutes(Routes& routes, Service& svc, std::shared_ptr<DeviceSigning> signing) {
  (void)routes.Add({"GET", "lock", Gate::kToken, "", 0, [signing](Call& c) {
                      Deadline d(c.ctx, 15s);
                      return answer(signing->GetLock(d.ctx), 502);
                    }});
  (void)routes.Add(
      {"POST", "lock", Gate::kRoot, LockRefusal(), 65536, [&svc, signing](Call& c) {
         auto body = c.Decode<LockRequest>();
         if (!body) return badRequest();
         const std::string& action = body->action;
         if (auto bad = BadLockAction(action)) return *bad;
         Deadline d(c.ctx, 120s);
         LockResult result;
         std::optional<errors::Error> err;
         if (action == "init") {
           auto init = signing->LockInit(d.ctx, body->keys, body->machines);
           result.secrets = std::move(init.secrets);
           result.signedDevices = std::move(init.signedDevices);
           if (init.error && !result.secrets.empty()) {
             // The secrets are shown once: report them with the failure.
             result.error = init.error->message();
             return writeJSON(200, result);
           }
           err = init.error;
         } else if (action == "add" || action == "remove") {
           auto unsignedDevices = signing->LockChangeKeys(d.ctx, body->keys, action == "remove");
           if (!unsignedDevices) err = unsignedDevices.error();
           else if (action == "remove") result.unsignedDevices = std::move(*unsignedDevices);
         } else if (action == "sign") {
           auto signedDevices = signing->LockSign(d.ctx, body->machines);
           if (!signedDevices) err = signedDevices.error();
           else result.signedDevices = std::move(*signedDevices);
         } else {
           if (auto r = signing->LockDisable(d.ctx, body->secret); !r) err = r.error();
         }
         if (err) return answerError(*err, 409);
         svc.Poke();
         return writeJSON(200, result);
       }});
}

void LockdownRoutes(Routes& routes, LockdownControl& lockdown) {
  LockdownControl* l = &lockdown;
  (void)routes.Add({"GET", "lockdown", Gate::kToken, "", 0, [l](Call&) { return answer(l->LockdownStatus(), 409); }});
  (void)routes.Add({"POST", "lockdown", Gate::kRoot, "run it with sudo", 4096, [l](Call& c) {
                      auto body = c.Decode<LockdownRequest>();
                      if (!body) return badRequest();
                      const std::string& action = body->action;
                      if (auto bad = BadLockdownAction(action)) return *bad;
                      errors::Expected<jsonx::Raw> result = action == "on"        ? l->LockdownOn(body->web, body->allow)
                                                            : action == "confirm" ? l->LockdownConfirm()
                                                                                  : l->LockdownOff();
                      return answer(result, 409);
                    }});
  (void)routes.Add({"POST", "emergency/rotate", Gate::kRoot, "run it with sudo", 0,
                    [l](Call&) { return answer(l->EmergencyRotate(), 409); }});
}

void AdminRoutes(Routes& routes) {
  (void)routes.Add({"POST", "restart", Gate::kToken, "", 0, [](Call&) {
                      return errorJSON(403, fmt::format("restart with sudo: `sudo {} restart`", program()));
                    }});
  (void)routes.Add({"POST", "input-helper", Gate::kToken, "", 0, [](Call&) {
                      char buf[PATH_MAX];
                      if (readlink("/proc/self/exe", buf, sizeof buf) <= 0) {
                        return errorJSON(500, "cannot find executable path");
                      }
                      return errorJSON(409, "the input helper is for Windows");
                    }});
}

std::vector<RouteGroup> ServiceRoutes(Service& svc) {
  return {
      [&svc](Routes& r) { ConnectionRoutes(r, svc); },
      [&svc](Routes& r) { SwitchRoutes(r, svc); },
      [&svc](Routes& r) { MachineRoutes(r, svc); },
      AdminRoutes,
  };
}

}  // namespace qm::daemon
