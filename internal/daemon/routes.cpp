#include "internal/daemon/routes.h"

#include <unistd.h>

#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "internal/jsonx/jsonx.h"
#include "internal/version/version.h"

namespace qm::daemon {
namespace {

using namespace std::chrono_literals;
using Call = LocalAPI::Routes::Call;
using netio::Response;

constexpr std::string_view kPrefix = "/localapi/v0/";

template <class T>
Response writeJSON(int status, const T& value) {
  auto text = jsonx::Marshal(value);
  if (!text) return errorJSON(500, text.error().message());
  Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = *text + "\n";
  return r;
}

// The error's answer: its own status when it carries one, else the route's.
Response answerError(const errors::Error& err, int code) {
  if (const auto* s = err.As<HTTPStatus>()) code = s->code;
  return errorJSON(code, err.message());
}

// The value as the answer, or the error's.
template <class T>
Response answer(const errors::Expected<T>& r, int errorCode, int okCode = 200) {
  if (!r) return answerError(r.error(), errorCode);
  return writeJSON(okCode, *r);
}

Response badRequest() { return errorJSON(400, "bad request"); }

// One JSON value from a body of at most limit bytes.
template <class T>
errors::Expected<T> decodeBody(const netio::Request& req, std::size_t limit) {
  if (req.body.size() > limit) return errors::Fail("http: request body too large");
  T value{};
  if (auto r = jsonx::Unmarshal(req.body, value); !r) return std::unexpected(r.error());
  return value;
}

// Whatever members decode: a body that is too long or not JSON counts as
// empty, and a member of the wrong type stays empty.
template <class T>
T decodeLenient(const netio::Request& req, std::size_t limit) {
  T value{};
  if (req.body.size() <= limit) (void)jsonx::Unmarshal(req.body, value);
  return value;
}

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

netio::Response LocalAPI::Routes::Dispatch(const task::Context& ctx, const netio::Request& req) {
  std::string_view path = req.Path();
  bool known = false;
  std::string allow;
  if (path.starts_with(kPrefix)) {
    std::string_view rest = path.substr(kPrefix.size());
    for (const auto& route : table) {
      std::string id;
      if (!match(route.pattern, rest, id)) continue;
      if (route.method == req.method) {
        Call call{ctx, req, std::move(id)};
        return route.handle(call);
      }
      known = true;
      if (!allow.empty()) allow += ", ";
      allow += route.method;
    }
  }
  Response r(known ? 405 : 404);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  if (known) {
    r.Set("Allow", allow);
    r.body = "Method Not Allowed\n";
  } else {
    r.body = "404 page not found\n";
  }
  return r;
}

LocalAPI::Routes::Routes(LocalAPI& api, Service& svc) : api(api), svc(svc) {
  // A feature route whose work this service does not have yet.
  auto unavailable = [](std::string_view what) {
    return [what](Call&) { return answerError(NotAvailable(what), 409); };
  };
  // A route that only the desktop app may use; refused before anything else.
  auto appOnly = [&api](std::function<Response(Call&)> next) {
    return [&api, next = std::move(next)](Call& c) {
      if (auto refused = api.fromApp(c.req)) return errorJSON(403, refused->message());
      return next(c);
    };
  };
  auto status = [&svc] { return writeJSON(200, svc.Status()); };

  table = {
      {"GET", "status", [status](Call&) { return status(); }},
      {"POST", "up",
       [&svc, status](Call&) {
         if (auto r = svc.Up(); !r) return answerError(r.error(), 409);
         return status();
       }},
      {"POST", "down",
       [&api, &svc, status](Call& c) {
         if (auto refused = api.lockdownGuard(c.req, "disconnecting")) return *refused;
         if (auto r = svc.Down(); !r) return answerError(r.error(), 500);
         return status();
       }},
      {"POST", "login",
       [&api, &svc, status](Call& c) {
         auto body = decodeLenient<LoginRequest>(c.req, 4096);
         if (!body.serverUrl.empty() && !body.serverUrl.starts_with("https://") &&
             !body.serverUrl.starts_with("http://")) {
           return errorJSON(400, "serverUrl must be an http(s) URL");
         }
         if (body.hostname.size() >= 256) return errorJSON(400, "hostname is too long");
         // A login decides which coordination server the root service obeys,
         // so one that would replace the registration or move it to another
         // server takes the root token, and lockdown guards it as it guards
         // signing out.
         if (auto refused = api.lockdownGuard(c.req, "logging in again")) return *refused;
         if (!api.isRoot(c.req)) {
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
           return status();
         }
         auto url = svc.Login(body.serverUrl);
         if (!url) return answerError(url.error(), 502);
         return writeJSON(200, LoginURL{*url});
       }},
      {"POST", "logout",
       [&api, &svc, status](Call& c) {
         if (auto refused = api.lockdownGuard(c.req, "signing out")) return *refused;
         if (auto r = svc.Logout(); !r) return answerError(r.error(), 500);
         return status();
       }},
      {"GET", "routing",
       [&svc](Call&) {
         auto prefs = client::LoadPrefs(svc.StateDir());
         if (prefs.error) return errorJSON(500, prefs.error->message());
         return writeJSON(200, prefs.value);
       }},
      {"POST", "routing",
       [&svc](Call& c) {
         auto body = decodeBody<client::Prefs>(c.req, 8192);
         if (!body) return badRequest();
         auto prefs = body->Clean();
         if (!prefs) return errorJSON(400, prefs.error().message());
         if (auto r = client::SavePrefs(svc.StateDir(), *prefs); !r) return errorJSON(500, r.error().message());
         svc.Poke();
         return writeJSON(200, *prefs);
       }},
      {"GET", "serve", [&svc](Call&) { return answer(svc.ServeConfig(), 500); }},
      {"POST", "serve",
       [&svc](Call& c) {
         auto req = decodeBody<ServeRequest>(c.req, 4096);
         if (!req) return badRequest();
         return answer(svc.ApplyServe(*req), 400);
       }},
      {"POST", "cert",
       [&svc](Call& c) {
         Deadline d(c.ctx, 5min);
         return answer(svc.MachineCert(d.ctx), 409);
       }},
      {"GET", "agents", [&svc](Call&) { return writeJSON(200, AgentsSwitch{svc.AgentsOff()}); }},
      {"POST", "agents",
       [&api, &svc](Call& c) {
         auto body = decodeBody<AgentsSwitch>(c.req, 1024);
         if (!body) return badRequest();
         if (!body->off && svc.AgentsOff() && !api.isRoot(c.req) && api.fromApp(c.req)) {
           return errorJSON(403, fmt::format("turn agents on in the Quillmere app, or run `{} agents on` as an "
                                             "administrator (sudo)",
                                             program()));
         }
         svc.SetAgentsOff(body->off);
         return writeJSON(200, AgentsSwitch{svc.AgentsOff()});
       }},
      {"GET", "terminal", [&svc](Call&) { return writeJSON(200, TerminalSwitch{svc.TerminalOn()}); }},
      {"POST", "terminal",
       [&api, &svc](Call& c) {
         auto body = decodeBody<TerminalSwitch>(c.req, 1024);
         if (!body) return badRequest();
         if (body->on && !svc.TerminalOn() && !api.isRoot(c.req)) {
           return errorJSON(403, fmt::format("turning terminal sessions on takes an administrator: run `{} terminal "
                                             "on` with sudo (on Windows, from an administrator's terminal)",
                                             program()));
         }
         svc.SetTerminalOn(body->on);
         return writeJSON(200, TerminalSwitch{svc.TerminalOn()});
       }},
      {"GET", "lock",
       [&svc](Call& c) {
         Deadline d(c.ctx, 15s);
         return answer(svc.GetLock(d.ctx), 502);
       }},
      {"POST", "lock",
       [&api, &svc](Call& c) {
         if (!api.isRoot(c.req)) {
           return errorJSON(403, fmt::format("device signing takes an administrator: run `{} lock` with sudo (on "
                                             "Windows, from an administrator's terminal)",
                                             program()));
         }
         auto body = decodeBody<LockRequest>(c.req, 65536);
         if (!body) return badRequest();
         Deadline d(c.ctx, 120s);
         LockResult result;
         std::optional<errors::Error> err;
         if (body->action == "init") {
           auto init = svc.LockInit(d.ctx, body->keys);
           result.secrets = std::move(init.secrets);
           result.signedDevices = std::move(init.signedDevices);
           if (init.error && !result.secrets.empty()) {
             // The secrets are shown once: report them with the failure.
             result.error = init.error->message();
             return writeJSON(200, result);
           }
           err = init.error;
         } else if (body->action == "add" || body->action == "remove") {
           auto unsignedDevices = svc.LockChangeKeys(d.ctx, body->keys, body->action == "remove");
           if (!unsignedDevices) err = unsignedDevices.error();
           else if (body->action == "remove") result.unsignedDevices = std::move(*unsignedDevices);
         } else if (body->action == "sign") {
           auto signedDevices = svc.LockSign(d.ctx, body->machines);
           if (!signedDevices) err = signedDevices.error();
           else result.signedDevices = std::move(*signedDevices);
         } else if (body->action == "disable") {
           if (auto r = svc.LockDisable(d.ctx, body->secret); !r) err = r.error();
         } else {
           return errorJSON(400, R"(action is "init", "add", "remove", "sign" or "disable")");
         }
         if (err) return answerError(*err, 409);
         svc.Poke();
         return writeJSON(200, result);
       }},
      {"GET", "lockdown", [&svc](Call&) { return answer(svc.LockdownStatus(), 409); }},
      {"POST", "lockdown",
       [&api, &svc](Call& c) {
         if (!api.isRoot(c.req)) return errorJSON(403, "run it with sudo");
         auto body = decodeBody<LockdownRequest>(c.req, 4096);
         if (!body) return badRequest();
         errors::Expected<jsonx::Raw> result = jsonx::Raw{};
         if (body->action == "on") result = svc.LockdownOn(body->web, body->allow);
         else if (body->action == "confirm") result = svc.LockdownConfirm();
         else if (body->action == "off") result = svc.LockdownOff();
         else return errorJSON(400, R"(action is "on", "confirm" or "off")");
         if (!result) return answerError(result.error(), 409);
         return writeJSON(200, *result);
       }},
      {"POST", "emergency/rotate",
       [&api, &svc](Call& c) {
         if (!api.isRoot(c.req)) return errorJSON(403, "run it with sudo");
         return answer(svc.EmergencyRotate(), 409);
       }},
      {"GET", "update",
       [&svc](Call& c) {
         Deadline d(c.ctx, 30s);
         return answer(svc.CheckUpdate(d.ctx), 409);
       }},
      {"POST", "update", [&svc](Call&) { return answer(svc.ApplyUpdate(), 409, 202); }},
      {"GET", "boot", [&svc](Call&) { return answer(svc.BootEntries(), 409); }},
      {"POST", "restart",
       [](Call&) { return errorJSON(403, fmt::format("restart with sudo: `sudo {} restart`", program())); }},
      {"POST", "input-helper",
       [](Call&) {
         char buf[PATH_MAX];
         if (readlink("/proc/self/exe", buf, sizeof buf) <= 0) return errorJSON(500, "cannot find executable path");
         return errorJSON(409, "the input helper is for Windows");
       }},
      // Feature routes.
      {"POST", "clipboard", unavailable("the shared clipboard")},
      {"GET", "clipboard/{id}", unavailable("the shared clipboard")},
      {"GET", "clip-inbox", unavailable("the clipboard inbox")},
      {"POST", "drops", unavailable("file drops")},
      {"POST", "wake", unavailable("Wake-on-LAN")},
      {"POST", "remote-link", unavailable("remote control")},
      {"POST", "remote-session", unavailable("remote control")},
      {"POST", "agent/job", unavailable("agent jobs")},
      {"GET", "agent/requests",
       [&api, &svc](Call& c) {
         bool app = !api.fromApp(c.req).has_value();
         return writeJSON(200, svc.AgentRequests(app));
       }},
      {"POST", "agent/requests/{id}", appOnly(unavailable("agent requests"))},
      {"GET", "approver", unavailable("the approver key")},
      {"POST", "approver", appOnly(unavailable("the approver key"))},
      {"POST", "approver/remove", appOnly(unavailable("the approver key"))},
      {"GET", "approver/pending", appOnly(unavailable("the approver key"))},
      {"POST", "approver/vouch", appOnly(unavailable("the approver key"))},
      {"POST", "approver/challenge", appOnly(unavailable("the approver key"))},
      {"POST", "agents/device-only-off", appOnly(unavailable("the approver key"))},
  };
}

}  // namespace qm::daemon
