#include "desktop/app/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "desktop/app/approverkey.h"
#include "internal/approver/records.h"
#include "desktop/app/clipsync.h"
#include "desktop/app/relay.h"
#include "desktop/app/drops.h"
#include "desktop/app/portholder.h"
#include "desktop/app/snapshot.h"
#include "desktop/remote/wayland.h"
#include "internal/clock/clock.h"
#include "internal/daemon/localapi/api.h"
#include "internal/files/files.h"
#include "internal/jsonx/base64.h"

namespace qm::desktop {

const errors::Error ErrServiceNotRunning("service not running");

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The approver: a key file of the user's own, opened with its password for
// every signature (approverkey.h).
constexpr std::string_view kNotSetUp = "this computer isn't set up to answer agent requests: set it up under AI agents";
constexpr std::string_view kNotOurKey = "this computer's key isn't one this app keeps: set it up again under AI agents";
constexpr std::string_view kKeyGone = "this computer doesn't have its key any more: set it up again under AI agents";
constexpr std::string_view kPromptCancelled = "the password prompt was cancelled";
constexpr std::string_view kWrongPassword = "the password wasn't right";
// How an Allow is confirmed, in the words every dialog uses for it.
constexpr std::string_view kApproverMethod = "your password";
constexpr std::string_view kPromptTitle = "Quillmere";
constexpr int kPasswordTries = 3;
constexpr std::size_t kMinPassword = 8;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }


// Copies the named members of src; "?" marks a member left out when it is
// empty, false or zero; "!" one that is always written (with a default).
enum Omit { Always, Empty };
struct Member {
  const char* name;
  Omit omit;
  Json fallback;
};
bool isEmpty(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0) || (v.is_array() && v.empty());
}
Json pick(const Json& src, std::initializer_list<Member> members) {
  Json out = Json::object();
  for (const auto& m : members) {
    Json v = src.is_object() && src.contains(m.name) ? src[m.name] : m.fallback;
    if (m.omit == Empty && isEmpty(v)) continue;
    out[m.name] = v;
  }
  return out;
}

Json projectAgentRequest(const Json& r) {
  return pick(r, {{"id", Always, ""}, {"agent", Always, ""}, {"machine", Always, ""}, {"from", Empty, ""},
                  {"kind", Always, ""}, {"command", Empty, ""}, {"path", Empty, ""}, {"content", Empty, ""},
                  {"reason", Empty, ""}, {"at", Always, ""}, {"canDecide", Always, false},
                  {"requester", Empty, ""}, {"dashboard", Empty, false}, {"challenge", Empty, ""}});
}

Json projectRouting(const Json& r) {
  return pick(r, {{"advertiseRoutes", Empty, nullptr}, {"advertiseExitNode", Empty, false},
                  {"exitNode", Empty, ""}, {"rejectRoutes", Empty, false}, {"exitNodeStrict", Empty, false}});
}

// Go's %q for the texts the page shows.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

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

std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Reads a JSON file; nullopt when missing, unreadable or not JSON.
std::optional<Json> readJSON(const fs::path& p) {
  std::ifstream f(p);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = Json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Replaces the file (0600, its folder made 0700) whole: a reader, or the
// app after a crash, sees either the old or the new text.
errors::Expected<void> writeFile0600(const fs::path& p, const std::string& text) {
  if (auto w = files::WriteFileAtomic(p.string(), text); !w)
    return errors::Fail(errors::Wrapf(w.error(), "save {}: {}", p.string(), w.error()));
  return {};
}

std::string argStr(const Json& args, std::size_t i) {
  return args.is_array() && args.size() > i && args[i].is_string() ? args[i].get<std::string>() : "";
}
bool argBool(const Json& args, std::size_t i) {
  return args.is_array() && args.size() > i && args[i].is_boolean() && args[i].get<bool>();
}
long long argInt(const Json& args, std::size_t i) {
  return args.is_array() && args.size() > i && args[i].is_number() ? args[i].get<long long>() : 0;
}


// The reason the prompt shows when allowing a request.
std::string decisionReason(const Json& r) {
  std::string subject = str(r, "command");
  if (subject.empty()) subject = str(r, "path").empty() ? str(r, "kind") : str(r, "kind") + " " + str(r, "path");
  if (subject.size() > 80) {
    subject.resize(80);
    // Drop a character cut in half at the end.
    std::size_t i = subject.size();
    std::size_t back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(subject[i - 1]) & 0xC0) == 0x80) i--, back++;
    if (i > 0) {
      unsigned char lead = static_cast<unsigned char>(subject[i - 1]);
      std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > 1 && back + 1 < need) subject.resize(i - 1);
    }
    subject += "…";
  }
  std::string agent = str(r, "agent").empty() ? "an agent" : str(r, "agent");
  return "allow " + agent + " to " + subject + " on " + str(r, "machine");
}

}  // namespace

// --- The local API client ---

errors::Expected<void> APIClient::Do(std::string_view method, std::string_view path, const std::optional<Json>& body,
                                     Json* out) const {
  return Do(task::Context(), method, path, body, out);
}

errors::Expected<void> APIClient::Do(const task::Context& ctx, std::string_view method, std::string_view path,
                                     const std::optional<Json>& body, Json* out) const {
  std::optional<std::string> text;
  if (body) text = dump(*body);
  daemon::LocalClient::Decoder decode;
  if (out) {
    decode = [out](std::string_view b) -> errors::Expected<void> {
      auto j = Json::parse(b, nullptr, false);
      if (j.is_discarded()) return errors::Fail("decode answer: not JSON");
      *out = std::move(j);
      return {};
    };
  }
  auto limit = lc.Timeout.count() != 0 ? lc.Timeout : std::chrono::milliseconds(30s);
  auto r = lc.send(ctx, limit, "", method, path, text, decode);
  if (!r && (r.error().Is(daemon::ErrNotRunning) || r.error().Is(daemon::ErrNoAnswer)))
    return std::unexpected(ErrServiceNotRunning);
  return r;
}

errors::Expected<Json> APIClient::Get(std::string_view path) const {
  Json out;
  if (auto r = Do("GET", path, std::nullopt, &out); !r) return std::unexpected(r.error());
  return out;
}

errors::Expected<Json> APIClient::Post(std::string_view path, const std::optional<Json>& body) const {
  Json out;
  if (auto r = Do("POST", path, body, &out); !r) return std::unexpected(r.error());
  return out;
}

errors::Expected<Json> APIClient::Post(const task::Context& ctx, std::string_view path,
                                       const std::optional<Json>& body) const {
  Json out;
  if (auto r = Do(ctx, "POST", path, body, &out); !r) return std::unexpected(r.error());
  return out;
}

// --- The status record ---

Json ProjectSnapshot(const Json& s) {
  Json out = pick(s, {{"backendState", Always, ""}, {"authUrl", Empty, ""}, {"error", Empty, ""},
                      {"serverUrl", Always, ""}, {"wantRunning", Always, false}});
  if (s.contains("self") && s["self"].is_object())
    out["self"] = pick(s["self"], {{"name", Always, ""}, {"fqdn", Always, ""}, {"ipv4", Always, ""},
                                   {"remoteId", Empty, ""}, {"user", Empty, ""}});
  Json peers = Json::array();
  if (s.contains("peers") && s["peers"].is_array())
    for (const auto& p : s["peers"])
      peers.push_back(pick(p, {{"name", Always, ""}, {"fqdn", Always, ""}, {"ipv4", Always, ""}, {"os", Always, ""},
                               {"online", Always, false}, {"lastSeen", Always, ""}, {"path", Always, ""},
                               {"latencyMs", Empty, 0}, {"exitNode", Empty, false}, {"user", Empty, ""}}));
  out["peers"] = std::move(peers);
  out["version"] = str(s, "version");
  if (s.contains("features") && s["features"].is_array() && !s["features"].empty()) out["features"] = s["features"];
  if (s.contains("update") && s["update"].is_object())
    out["update"] = pick(s["update"], {{"current", Always, ""}, {"latest", Always, ""}, {"available", Always, false},
                                       {"state", Always, ""}, {"error", Always, ""}, {"auto", Always, false},
                                       {"unsupported", Always, ""}});
  if (s.contains("agentRequests") && s["agentRequests"].is_array() && !s["agentRequests"].empty()) {
    Json list = Json::array();
    for (const auto& r : s["agentRequests"]) list.push_back(projectAgentRequest(r));
    out["agentRequests"] = std::move(list);
  }
  if (!str(s, "routingProblem").empty()) out["routingProblem"] = str(s, "routingProblem");
  return out;
}

std::pair<int, int> FitWindow(int w, int h, int W, int H) {
  double f = std::min({0.94 * W / w, (0.9 * H - 46) / h, 1.0});
  return {static_cast<int>(w * f) + 2, static_cast<int>(h * f) + 46};
}

// --- App ---

App::App(Options opts, Shell& shell) : opts_(std::move(opts)), shell_(shell) {
  clip_ = std::make_unique<ClipSync>(*this, shell_, opts_);
  drops_ = std::make_unique<Drops>(*this, shell_, opts_);
  peer_ = std::make_unique<PeerRoutes>(*this, *clip_, *drops_);
  RelayOptions ro;
  ro.known = [this](const std::string& hostPort) { return PeerByAddr(hostPort).has_value(); };
  ro.logf = [this](const std::string& line) { logf(line); };
  relay_ = std::make_unique<ViewerRelay>(std::move(ro));
}

App::~App() {
  relay_.reset();
  std::shared_ptr<RemoteHost> h;
  {
    task::MutexLock l(mu_);
    h = std::move(host_);
  }
  if (h) h->Close();
  // Nothing may reach the peer routes once they go.
  clip_->CloseListener();
  clip_->Stop();
  drops_->Stop();
}

std::optional<Json> App::Snapshot() {
  task::MutexLock l(mu_);
  return snap_;
}

std::optional<Json> App::PeerByAddr(std::string_view hostPort) {
  std::string host;
  if (hostPort.starts_with('[')) {
    auto end = hostPort.find("]:");
    if (end == std::string_view::npos) return std::nullopt;
    host = hostPort.substr(1, end - 1);
  } else {
    auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  task::MutexLock l(mu_);
  if (!snap_) return std::nullopt;
  if (snap_->contains("self")) {
    const Json& self = (*snap_)["self"];
    if ((host == str(self, "ipv4") || host == "127.0.0.1") && hasFeatureIn(*snap_, "remote-self"))
      return Json{{"name", str(self, "name")}, {"fqdn", ""}, {"ipv4", str(self, "ipv4")}, {"os", "linux"},
                  {"online", true}};
  }
  if (snap_->contains("peers") && (*snap_)["peers"].is_array())
    for (const auto& p : (*snap_)["peers"])
      if (str(p, "ipv4") == host && flag(p, "online")) return p;
  return std::nullopt;
}

// Asks the service for the machine behind a remote-screen ID, then waits
// (30 status reads 500 ms apart) until the machine shows up in the status.
errors::Expected<Json> App::remoteConnectID(const std::string& remoteID) {
  auto link = opts_.api.Post("/localapi/v0/remote-link", Json{{"remoteId", remoteID}});
  if (!link) return std::unexpected(link.error());
  const std::string name = str(*link, "name"), ipv4 = str(*link, "ipv4");
  auto ctx = task::WithClock(task::Context(), clk());
  constexpr int kTries = 30;
  for (int i = 0; i < kTries; i++) {
    if (i > 0) ctx.Sleep(500ms);
    auto doc = opts_.api.Get("/localapi/v0/status");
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

Json App::Settings() {
  task::MutexLock l(settingsMu_);
  return loadSettings();
}

void App::WatchClipboard(const task::Context& ctx) { clip_->Watch(ctx); }

std::string App::PeerListener() const { return clip_->ListenAddress(); }

void App::logf(const std::string& line) const {
  if (opts_.logf) opts_.logf(line);
}

bool App::HasFeature(std::string_view name) {
  task::MutexLock l(mu_);
  return snap_ && hasFeatureIn(*snap_, name);
}

Json App::State() {
  {
    task::MutexLock l(mu_);
    if (!setup_.empty()) return Json{{"service", false}, {"setup", setup_}};
  }
  auto doc = opts_.api.Get("/localapi/v0/status");
  if (!doc) {
    if (doc.error().Is(ErrServiceNotRunning)) {
      // A token file this user may not read: the service may well run, but
      // the user is not among those who may use it.
      if (opts_.api.lc.TokenDenied()) return Json{{"service", false}, {"denied", true}};
      return Json{{"service", false}};
    }
    return Json{{"service", true}, {"error", doc.error().message()}};
  }
  Json snap = ProjectSnapshot(*doc);
  // Beta features from the environment count as features everywhere.
  std::stringstream beta(opts_.beta);
  for (std::string piece; std::getline(beta, piece, ',');) {
    piece = trimSpace(piece);
    if (piece.empty() || hasFeatureIn(snap, piece)) continue;
    if (!snap.contains("features")) snap["features"] = Json::array();
    snap["features"].push_back(piece);
  }
  {
    task::MutexLock l(mu_);
    snap_ = snap;
  }
  clip_->CheckWebClip(snap);
  return Json{{"service", true}, {"snap", std::move(snap)}};
}

void App::Pass() {
  Json st = State();
  const Json* snap = st.contains("snap") ? &st["snap"] : nullptr;
  // A running remote-control session outlives a few failed reads (a
  // service restarting): the host keeps the last document until the
  // service has been unreachable for kHostGraceReads reads in a row.
  const Json* hostSnap = snap;
  if (snap) {
    failedReads_ = 0;
    lastGoodSnap_ = *snap;
  } else if (++failedReads_ < kHostGraceReads && lastGoodSnap_) {
    hostSnap = &*lastGoodSnap_;
  }
  syncHost(hostSnap);
  bool hosting;
  {
    task::MutexLock l(mu_);
    hosting = host_ != nullptr;
  }
  clip_->SyncListener(snap, hosting);
  agentNotices(snap);
  std::string text = dump(st);
  if (text != lastSent_) {
    lastSent_ = text;
    shell_.Emit("state", st);
  }
}

void App::Watch(const task::Context& ctx) {
  task::Every(ctx, 1500ms, [this] { Pass(); });
}

void App::syncHost(const Json* snap) {
  std::string want;
  if (snap && str(*snap, "backendState") == "Running" && snap->contains("self") &&
      hasFeatureIn(*snap, "remote-desktop"))
    want = str((*snap)["self"], "ipv4");
  bool self = snap && hasFeatureIn(*snap, "remote-self");
  std::shared_ptr<RemoteHost> old;
  {
    task::MutexLock l(mu_);
    if (host_) {
      std::string addr = want.find(':') != std::string::npos ? "[" + want + "]:41115" : want + ":41115";
      if (want.empty() || host_->ListenAddr() != addr || host_->Self() != self) old = std::move(host_);
    }
  }
  if (old) old->Close();
  bool have;
  {
    task::MutexLock l(mu_);
    have = host_ != nullptr;
  }
  if (have || want.empty() || !opts_.remoteHost) return;
  // The host takes the peer port and serves the peer routes itself.
  clip_->CloseListener();
  auto h = opts_.remoteHost(want, self);
  if (!h) {
    // Tried again every pass; said once until the failure changes.
    if (h.error().message() != lastHostFailure_) {
      lastHostFailure_ = h.error().message();
      std::string addr = want.find(':') != std::string::npos ? "[" + want + "]:41115" : want + ":41115";
      logf(fmt::format("remote desktop: {}", ListenFailure(addr, h.error())));
    }
    return;
  }
  lastHostFailure_.clear();
  task::MutexLock l(mu_);
  host_ = std::shared_ptr<RemoteHost>(std::move(*h));
}

std::shared_ptr<RemoteHost> App::remote() {
  task::MutexLock l(mu_);
  return host_;
}

void App::agentNotices(const Json* snap) {
  if (!snap || !snap->contains("agentRequests")) return;
  const Json& list = (*snap)["agentRequests"];
  if (!list.is_array() || list.empty()) return;
  std::optional<Json> fresh;
  {
    task::MutexLock l(agentSeenMu_);
    std::set<std::string> current;
    for (const auto& r : list) {
      if (!flag(r, "canDecide")) continue;
      current.insert(str(r, "id"));
      if (agentSeen_.insert(str(r, "id")).second) fresh = r;
    }
    std::erase_if(agentSeen_, [&](const std::string& id) { return !current.contains(id); });
  }
  if (!fresh) return;
  shell_.Show();
  const Json& r = *fresh;
  std::string verb;
  std::string kind = str(r, "kind");
  if (kind == "run") verb = "run a command on";
  if (kind == "read") verb = "read a file on";
  if (kind == "write") verb = "change a file on";
  std::string body = str(r, "agent");
  if (!flag(r, "dashboard")) body += " on " + str(r, "from");
  body += " wants to " + verb + " " + str(r, "machine") + ".";
  shell_.Notify(str(r, "agent") + " is waiting for you", body);
}

errors::Expected<void> App::login() {
  auto a = opts_.api.Post("/localapi/v0/login", Json{{"serverUrl", ""}});
  if (!a) return std::unexpected(a.error());
  std::string url = str(*a, "authUrl");
  return openSignIn(url);
}

errors::Expected<void> App::openSignIn(const std::string& url) {
  if (url.empty() || shell_.OpenBrowser(url)) return {};
  // No browser started: the page shows where to sign in.
  return errors::Fail("no browser opened: to sign in, open {}", url);
}

std::string App::dashboardURL() {
  if (!opts_.dashboardURL.empty()) return opts_.dashboardURL;
  auto snap = Snapshot();
  return daemon::DashboardURL(snap ? str(*snap, "serverUrl") : "");
}

errors::Expected<Json> App::routingChange(const char* key, Json value) {
  auto cur = opts_.api.Get("/localapi/v0/routing");
  if (!cur) return std::unexpected(cur.error());
  Json r = projectRouting(*cur);
  r[key] = std::move(value);
  r = projectRouting(r);
  auto saved = opts_.api.Post("/localapi/v0/routing", r);
  if (!saved) return std::unexpected(saved.error());
  return projectRouting(*saved);
}

// Settings: remote.json.
Json App::loadSettings() {
  Json s{{"off", false}, {"allowed", nullptr}, {"clipboardOff", false}, {"clipboardNoSend", false},
         {"clipboardNoReceive", false}};
  auto f = readJSON(fs::path(opts_.configDir) / "remote.json");
  if (f && f->is_object()) {
    for (const char* k : {"off", "clipboardOff", "clipboardNoSend", "clipboardNoReceive"})
      if (f->contains(k) && (*f)[k].is_boolean()) s[k] = (*f)[k];
    if (f->contains("allowed") && (*f)["allowed"].is_array()) {
      Json allowed = Json::array();
      for (const auto& a : (*f)["allowed"])
        if (a.is_string()) allowed.push_back(a);
      s["allowed"] = allowed;
    }
  }
  return s;
}

SettingsChange App::UpdateSettings(const std::function<void(Json&)>& change) {
  task::MutexLock l(settingsMu_);
  SettingsChange out{loadSettings(), std::nullopt};
  change(out.settings);
  if (auto w = writeFile0600(fs::path(opts_.configDir) / "remote.json", out.settings.dump(2)); !w)
    out.error = w.error();
  return out;
}

// For the page: the settings, or why they could not be stored.
errors::Expected<Json> App::updateSettings(const std::function<void(Json&)>& change) {
  auto c = UpdateSettings(change);
  if (c.error) return std::unexpected(*c.error);
  return std::move(c.settings);
}

// Recent sessions and favourites: sessions.json.
Json App::loadSessions() {
  Json s{{"recent", Json::array()}, {"favorites", Json::array()}};
  auto f = readJSON(fs::path(opts_.configDir) / "sessions.json");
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
  if (auto w = writeFile0600(fs::path(opts_.configDir) / "sessions.json", dump(s)); !w)
    return std::unexpected(w.error());
  return s;
}

// Signs the approver prefix and message with this computer's key, once the
// user typed its password; the lock is held across the prompt, so two
// decisions never prompt at once.
errors::Expected<Json> App::sign(const std::string& message, const std::string& reason) {
  task::MutexLock l(approverMu_);
  auto cfg = readJSON(fs::path(opts_.configDir) / "approver.json");
  if (!cfg || !cfg->is_object() || str(*cfg, "publicKey").empty()) return errors::Fail("{}", kNotSetUp);
  auto publicKey = jsonx::DecodeBase64(str(*cfg, "publicKey"));
  if (!publicKey) return errors::Fail("{}", kNotSetUp);
  if (str(*cfg, "format") != kApproverKeyFormat) return errors::Fail("{}", kNotOurKey);
  auto pem = LoadApproverKey(opts_.configDir);
  if (!pem && pem.error().Is(ErrNoApproverKey)) return errors::Fail("{}", kKeyGone);
  if (!pem) return errors::Fail("this computer's key can't be used ({}): set it up again under AI agents", pem.error());
  std::string why = reason.empty() ? "answer an agent request" : reason;
  std::erase(why, '\0');
  std::string data(approver::kMessagePrefix);
  data += message;
  for (int i = 0; i < kPasswordTries; i++) {
    auto pass = shell_.AskPassword(std::string(kPromptTitle),
                                   std::string(i ? "That password wasn't right. " : "") + "Quillmere wants to " + why +
                                       ". Enter the password of this computer's approver key to allow it.");
    if (!pass) return errors::Fail("{}", kPromptCancelled);
    auto sig = SignWithApproverKey(*pem, *pass, *publicKey, data);
    Wipe(*pass);
    if (sig) return Json{{"format", kApproverKeyFormat}, {"signature", jsonx::EncodeBase64(*sig)}};
    if (!sig.error().Is(ErrWrongPassphrase)) {
      return errors::Fail("this computer's key can't be used ({}): set it up again under AI agents", sig.error());
    }
  }
  return errors::Fail("{}", kWrongPassword);
}

// The approver as the page shows it: available here, set when this
// computer keeps a key, and what the coordination server knows of it.
Json App::approverState() {
  Json st{{"available", true}, {"method", kApproverMethod}, {"set", false}, {"confirmed", false},
          {"deviceOnly", false}};
  std::string fingerprint;
  {
    task::MutexLock l(approverMu_);
    auto cfg = readJSON(fs::path(opts_.configDir) / "approver.json");
    std::error_code ec;
    if (cfg && str(*cfg, "format") == kApproverKeyFormat && !str(*cfg, "publicKey").empty() &&
        fs::is_regular_file(fs::symlink_status(fs::path(opts_.configDir) / kApproverKeyFile, ec))) {
      if (auto pub = jsonx::DecodeBase64(str(*cfg, "publicKey")); pub) {
        st["set"] = true;
        fingerprint = approver::Fingerprint(*pub);
        st["fingerprint"] = fingerprint;
      }
    }
  }
  auto status = opts_.api.Get("/localapi/v0/approver");
  if (!status || !status->is_object()) return st;
  if (status->contains("eligible") && (*status)["eligible"].is_boolean() && !flag(*status, "eligible")) {
    st["available"] = false;
    if (!str(*status, "why").empty()) st["why"] = str(*status, "why");
  }
  st["deviceOnly"] = flag(*status, "deviceOnly");
  const Json key = status->value("key", Json());
  if (key.is_object() && flag(st, "set")) {
    if (str(key, "fingerprint") != fingerprint) {
      st["mismatch"] = true;
    } else {
      st["confirmed"] = flag(key, "confirmed");
      if (!str(key, "activeAt").empty()) st["activeAt"] = str(key, "activeAt");
    }
  }
  return st;
}

// Makes a key under a new password (typed twice), hands its public key to
// the service and keeps it here only once the service took it.
errors::Expected<Json> App::setUpApprover() {
  {
    task::MutexLock l(approverMu_);
    auto typed = shell_.AskNewPassword(std::string(kPromptTitle),
                                       "Choose a password for this computer's approver key. Quillmere asks for it "
                                       "each time you allow an agent request here.");
    if (!typed) return errors::Fail("{}", kPromptCancelled);
    auto& [first, again] = *typed;
    bool same = again == first;
    Wipe(again);
    if (!same) {
      Wipe(first);
      return errors::Fail("the two passwords weren't the same");
    }
    if (first.size() < kMinPassword) {
      Wipe(first);
      return errors::Fail("choose a password of at least {} characters", kMinPassword);
    }
    auto key = GenerateApproverKey(first);
    Wipe(first);
    if (!key) return std::unexpected(key.error());
    std::string pub = jsonx::EncodeBase64(key->publicKey);
    if (auto r = opts_.api.Do("POST", "/localapi/v0/approver", Json{{"publicKey", pub}, {"format", kApproverKeyFormat}},
                              nullptr);
        !r)
      return std::unexpected(r.error());
    if (auto r = StoreApproverKey(opts_.configDir, key->pem); !r) return std::unexpected(r.error());
    if (auto r = writeFile0600(fs::path(opts_.configDir) / "approver.json",
                               dump(Json{{"format", kApproverKeyFormat}, {"publicKey", pub}}));
        !r)
      return std::unexpected(r.error());
  }
  return approverState();
}

const std::vector<std::string>& App::Operations() {
  static const std::vector<std::string> ops = {
      "State", "Setup", "Login", "OpenLogin", "SwitchAccount", "Logout", "Connect", "Disconnect", "CheckUpdate",
      "UpdateNow", "Copy", "Platform", "Minimise", "Close", "Focus", "OpenURL", "OpenAdmin", "Routing",
      "SetExitNode", "SetRunAsExitNode", "SetExitNodeStrict", "SetUseSharedNetworks", "SetSharedClipboard",
      "SetClipboardSend", "SetClipboardReceive", "PickFiles", "SendFiles", "CancelSend", "ShowFile", "Wake",
      "BootEntries", "Restart", "AgentsAllowed", "SetAgentsAllowed", "AgentDecide", "ApproverState",
      "SetUpApprover", "RemoveApprover", "TurnOffDeviceOnly", "PendingApprovers", "AllowComputer",
      "RemotePermissions", "AskPermission", "ReopenApp", "RemoteView", "RemoteFit", "RemoteFullscreen",
      "RemoteDecide", "RemoteBrowserURL", "RemoteStop", "RemoteCaptureURL", "RemoteSettings", "SetRemoteOff",
      "ForgetRemoteDevice", "ClipboardText", "RemoteSessions", "SaveRemoteSession", "ForgetRemoteSession",
      "SetFavorite", "RemoteConnectID", "RemoteHome", "RemoteDialURL"};
  return ops;
}

errors::Expected<Json> App::Call(std::string_view op, const Json& args) {
  auto& api = opts_.api;
  auto none = [](errors::Expected<void> r) -> errors::Expected<Json> {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  };
  auto post = [&](std::string_view path) { return none(api.Do("POST", path, std::nullopt, nullptr)); };

  // Account, connection and update.
  if (op == "State") return State();
  if (op == "Setup") {
    {
      task::MutexLock l(mu_);
      setup_.clear();
    }
    return errors::Fail("there is no installer step on this computer");
  }
  if (op == "Login") return none(login());
  if (op == "OpenLogin") {
    auto s = api.Get("/localapi/v0/status");
    if (!s) return std::unexpected(s.error());
    if (auto u = str(*s, "authUrl"); !u.empty()) return none(openSignIn(u));
    return none(login());
  }
  if (op == "SwitchAccount") {
    if (auto r = api.Do("POST", "/localapi/v0/logout", std::nullopt, nullptr); !r) return std::unexpected(r.error());
    return none(login());
  }
  if (op == "Logout") return post("/localapi/v0/logout");
  if (op == "Connect") return post("/localapi/v0/up");
  if (op == "Disconnect") return post("/localapi/v0/down");
  if (op == "CheckUpdate") return api.Get("/localapi/v0/update");
  if (op == "UpdateNow") return post("/localapi/v0/update");

  // Window and system.
  if (op == "Copy") {
    shell_.SetClipboard(argStr(args, 0));
    return Json(nullptr);
  }
  if (op == "Platform") return Json("linux");
  if (op == "Minimise") return shell_.Minimise(), Json(nullptr);
  if (op == "Close") return shell_.Quit(), Json(nullptr);
  if (op == "Focus") return shell_.Focus(), Json(nullptr);
  if (op == "OpenURL") {
    auto link = webLink(argStr(args, 0));
    if (!link) return errors::Fail("not a web link: {}", quote(argStr(args, 0)));
    shell_.OpenBrowser(*link);
    return Json(nullptr);
  }
  if (op == "OpenAdmin") {
    std::string url = dashboardURL();
    if (url.empty()) return errors::Fail("this computer doesn't know its network's admin console yet");
    shell_.OpenBrowser(url);
    return Json(nullptr);
  }

  // Routing.
  if (op == "Routing") {
    auto r = api.Get("/localapi/v0/routing");
    if (!r) return std::unexpected(r.error());
    return projectRouting(*r);
  }
  if (op == "SetExitNode") return routingChange("exitNode", argStr(args, 0));
  if (op == "SetRunAsExitNode") return routingChange("advertiseExitNode", argBool(args, 0));
  if (op == "SetExitNodeStrict") return routingChange("exitNodeStrict", argBool(args, 0));
  if (op == "SetUseSharedNetworks") return routingChange("rejectRoutes", !argBool(args, 0));

  // Shared clipboard switches.
  if (op == "SetSharedClipboard" || op == "SetClipboardSend" || op == "SetClipboardReceive") {
    const char* key = op == "SetSharedClipboard" ? "clipboardOff"
                      : op == "SetClipboardSend" ? "clipboardNoSend"
                                                 : "clipboardNoReceive";
    bool on = argBool(args, 0);
    return updateSettings([&](Json& s) { s[key] = !on; });
  }

  // Files, wake and restart.
  if (op == "PickFiles") return Json(shell_.PickFiles("Send files to " + argStr(args, 0)));
  if (op == "SendFiles") {
    std::vector<std::string> paths;
    if (args.is_array() && args.size() > 1 && args[1].is_array())
      for (const auto& p : args[1])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    return none(drops_->Send(argStr(args, 0), paths));
  }
  if (op == "CancelSend") return drops_->Cancel(argStr(args, 0)), Json(nullptr);
  if (op == "ShowFile") {
    fs::path p = fs::path(argStr(args, 0)).lexically_normal();
    fs::path dl = fs::path(opts_.downloadsDir).lexically_normal();
    if (!opts_.downloadsDir.empty() && p.has_filename() &&
        lower(p.parent_path().string()) == lower(dl.string()))
      shell_.Reveal(p.string());
    return Json(nullptr);
  }
  if (op == "Wake") {
    auto r = api.Post("/localapi/v0/wake", Json{{"machine", argStr(args, 0)}});
    if (!r) {
      if (r.error().message().starts_with("404")) return errors::Fail("update Quillmere on this computer to do this");
      return std::unexpected(r.error());
    }
    Json names = Json::array();
    if (r->is_object() && r->contains("via") && (*r)["via"].is_array())
      for (const auto& v : (*r)["via"]) names.push_back(str(v, "machine"));
    return names;
  }
  if (op == "BootEntries") return Json::array();
  if (op == "Restart") return errors::Fail("restart this computer from its own menu");

  // AI agents and the approver.
  if (op == "AgentsAllowed") {
    auto r = api.Get("/localapi/v0/agents");
    if (!r) return std::unexpected(r.error());
    return Json(!flag(*r, "off"));
  }
  if (op == "SetAgentsAllowed") {
    auto r = api.Post("/localapi/v0/agents", Json{{"off", !argBool(args, 0)}});
    if (!r) return std::unexpected(r.error());
    return Json(!flag(*r, "off"));
  }
  if (op == "AgentDecide") {
    std::string id = argStr(args, 0);
    std::string path = "/localapi/v0/agent/requests/" + escapeSegment(id);
    if (!argBool(args, 1)) return none(api.Do("POST", path, Json{{"allow", false}}, nullptr));
    auto list = api.Get("/localapi/v0/agent/requests");
    if (!list) return std::unexpected(list.error());
    const Json* req = nullptr;
    if (list->is_array())
      for (const auto& r : *list)
        if (str(r, "id") == id && flag(r, "canDecide")) req = &r;
    if (!req || str(*req, "challenge").empty()) return errors::Fail("this request isn't waiting here any more");
    auto sig = sign(id + "|allow|" + str(*req, "challenge"), decisionReason(*req));
    if (!sig) return std::unexpected(sig.error());
    return none(api.Do("POST", path, Json{{"allow", true}, {"signature", *sig}}, nullptr));
  }
  if (op == "ApproverState") return approverState();
  if (op == "SetUpApprover") return setUpApprover();
  if (op == "RemoveApprover") {
    if (auto r = api.Do("POST", "/localapi/v0/approver/remove", std::nullopt, nullptr); !r)
      return std::unexpected(r.error());
    {
      task::MutexLock l(approverMu_);
      RemoveApproverKey(opts_.configDir);
      std::error_code ec;
      fs::remove(fs::path(opts_.configDir) / "approver.json", ec);
    }
    return approverState();
  }
  if (op == "TurnOffDeviceOnly") {
    auto ch = api.Post("/localapi/v0/approver/challenge", std::nullopt);
    if (!ch) return std::unexpected(ch.error());
    auto sig = sign("agents-device-only-off|" + str(*ch, "challenge"), "let the dashboard allow agent requests again");
    if (!sig) return std::unexpected(sig.error());
    if (auto r = api.Do("POST", "/localapi/v0/agents/device-only-off",
                        Json{{"challenge", str(*ch, "challenge")}, {"signature", *sig}}, nullptr);
        !r)
      return std::unexpected(r.error());
    return approverState();
  }
  if (op == "PendingApprovers") {
    auto r = api.Get("/localapi/v0/approver/pending");
    if (!r) return std::unexpected(r.error());
    return r->is_array() ? *r : Json::array();
  }
  if (op == "AllowComputer") {
    auto ch = api.Post("/localapi/v0/approver/challenge", std::nullopt);
    if (!ch) return std::unexpected(ch.error());
    std::string c = str(*ch, "challenge");
    auto sig = sign("approver-add|" + argStr(args, 0) + "|" + argStr(args, 2) + "|" + c,
                    "let " + argStr(args, 1) + " allow agent requests");
    if (!sig) return std::unexpected(sig.error());
    return none(api.Do("POST", "/localapi/v0/approver/vouch",
                       Json{{"machineId", argStr(args, 0)}, {"fingerprint", argStr(args, 2)}, {"challenge", c},
                            {"signature", *sig}},
                       nullptr));
  }

  // Permissions and relaunch: nothing to grant in an X11 session; a Wayland
  // session allows neither screen recording nor input.
  if (op == "RemotePermissions") {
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
  if (op == "AskPermission") {
    std::string id = argStr(args, 0);
    if (id != "screen" && id != "accessibility" && id != "network") return errors::Fail("no such permission: {}", id);
    if (id != "network" && remote::WaylandSession()) return errors::Fail("{}", remote::kWaylandRefusal);
    return Json(nullptr);
  }
  if (op == "ReopenApp") {
    if (auto r = shell_.Relaunch(); !r) return std::unexpected(r.error());
    shell_.Quit();
    return Json(nullptr);
  }

  // The window for a remote screen.
  if (op == "RemoteView") {
    if (argBool(args, 0)) {
      shell_.SetMinSize(640, 420);
      shell_.SetSize(1280, 800);
    } else {
      shell_.SetFullscreen(false);
      shell_.SetSize(400, 640);
      shell_.SetMinSize(360, 480);
    }
    shell_.Center();
    return Json(nullptr);
  }
  if (op == "RemoteFit") {
    long long w = argInt(args, 0), h = argInt(args, 1);
    if (w <= 0 || h <= 0 || shell_.FullscreenOrMaximised()) return Json(nullptr);
    auto screens = shell_.Screens();
    if (screens.empty()) return Json(nullptr);
    const Shell::Screen* pick = &screens[0];
    auto cur = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.current; });
    auto prim = std::find_if(screens.begin(), screens.end(), [](auto& s) { return s.primary; });
    if (cur != screens.end())
      pick = &*cur;
    else if (prim != screens.end())
      pick = &*prim;
    auto [ww, wh] = FitWindow(static_cast<int>(w), static_cast<int>(h), pick->width, pick->height);
    shell_.SetSize(ww, wh);
    shell_.Center();
    return Json(nullptr);
  }
  if (op == "RemoteFullscreen") return shell_.SetFullscreen(argBool(args, 0)), Json(nullptr);

  // Forwarded to the remote-control host.
  if (op == "RemoteDecide") {
    std::string fqdn = argStr(args, 3);
    if (argBool(args, 1) && argBool(args, 2) && !fqdn.empty()) {
      auto r = UpdateSettings([&](Json& s) {
        if (!s["allowed"].is_array()) s["allowed"] = Json::array();
        for (const auto& a : s["allowed"])
          if (a == fqdn) return;
        s["allowed"].push_back(fqdn);
      });
      if (r.error) logf(fmt::format("remote settings: {}", r.error->message()));
    }
    if (auto h = remote()) h->Decide(argStr(args, 0), argBool(args, 1));
    return Json(nullptr);
  }
  if (op == "RemoteBrowserURL") {
    auto h = remote();
    return Json(h ? h->BrowserURL() : "");
  }
  if (op == "RemoteStop") {
    if (auto h = remote()) h->StopSession();
    return Json(nullptr);
  }
  if (op == "RemoteCaptureURL") {
    auto h = remote();
    return Json(h ? h->CaptureURL() + "&id=" + argStr(args, 0) : "");
  }
  if (op == "RemoteSettings") {
    task::MutexLock l(settingsMu_);
    return loadSettings();
  }
  if (op == "SetRemoteOff") {
    bool off = argBool(args, 0);
    if (off)
      if (auto h = remote()) h->StopSession();
    return updateSettings([&](Json& s) { s["off"] = off; });
  }
  if (op == "ForgetRemoteDevice") {
    std::string fqdn = argStr(args, 0);
    return updateSettings([&](Json& s) {
      if (s["allowed"].is_array()) {
        Json kept = Json::array();
        for (const auto& a : s["allowed"])
          if (a != fqdn) kept.push_back(a);
        s["allowed"] = kept;
      }
    });
  }
  if (op == "ClipboardText") return Json(shell_.ClipboardText());
  if (op == "RemoteSessions") {
    task::MutexLock l(sessionsMu_);
    return loadSessions();
  }
  if (op == "SaveRemoteSession") {
    Json e = args.is_array() && !args.empty() && args[0].is_object() ? args[0] : Json::object();
    std::string fqdn = str(e, "fqdn");
    if (fqdn.empty()) {
      task::MutexLock l(sessionsMu_);
      return loadSessions();
    }
    std::string thumb = str(e, "thumb");
    if (thumb.size() > 65536 || !thumb.starts_with("data:image/jpeg;base64,")) thumb.clear();
    Json entry = pick(e, {{"fqdn", Always, ""}, {"name", Always, ""}, {"os", Always, ""}});
    entry["at"] = clk().Now().Format();
    if (!str(e, "remoteId").empty()) entry["remoteId"] = str(e, "remoteId");
    return updateSessions([&](Json& s) {
      Json recent = Json::array();
      std::string keep = thumb;
      for (const auto& r : s["recent"])
        if (str(r, "fqdn") == fqdn && keep.empty()) keep = str(r, "thumb");
      if (!keep.empty()) entry["thumb"] = keep;
      recent.push_back(entry);
      for (const auto& r : s["recent"])
        if (str(r, "fqdn") != fqdn && recent.size() < 12) recent.push_back(r);
      s["recent"] = recent;
    });
  }
  if (op == "ForgetRemoteSession") {
    std::string fqdn = argStr(args, 0);
    return updateSessions([&](Json& s) {
      Json recent = Json::array();
      for (const auto& r : s["recent"])
        if (str(r, "fqdn") != fqdn) recent.push_back(r);
      s["recent"] = recent;
    });
  }
  if (op == "SetFavorite") {
    std::string fqdn = argStr(args, 0);
    bool on = argBool(args, 1);
    return updateSessions([&](Json& s) {
      Json favs = Json::array();
      for (const auto& f : s["favorites"])
        if (f != fqdn) favs.push_back(f);
      if (on) favs.push_back(fqdn);
      s["favorites"] = favs;
    });
  }
  if (op == "RemoteConnectID") return remoteConnectID(argStr(args, 0));
  if (op == "RemoteHome") {
    if (argBool(args, 0)) {
      shell_.SetMinSize(720, 560);
      shell_.SetSize(980, 680);
      shell_.Center();
      return Json(nullptr);
    }
    return Call("RemoteView", Json::array({false}));
  }
  if (op == "RemoteDialURL") {
    auto u = relay_->DialURL(argStr(args, 0));
    if (!u) return std::unexpected(u.error());
    return Json(*u);
  }

  return errors::Fail("no such operation: {}", op);
}

}  // namespace qm::desktop
