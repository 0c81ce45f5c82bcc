#include "desktop/app/app.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "desktop/app/clipsync.h"
#include "desktop/app/drops.h"
#include "desktop/app/portholder.h"
#include "desktop/app/relay.h"
#include "desktop/app/snapshot.h"
#include "desktop/app/userfiles.h"
#include "internal/clock/clock.h"
#include "internal/text/text.h"

namespace qm::desktop {

const errors::Error ErrServiceNotRunning("service not running");

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The port of the remote-control host and of the app's peer receivers.
constexpr int kPeerPort = 41115;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json projectSelf(const daemon::SelfView& s) {
  Json out{{"name", s.name}, {"fqdn", s.fqdn}, {"ipv4", s.ipv4}};
  if (!s.remoteId.empty()) out["remoteId"] = s.remoteId;
  if (!s.user.empty()) out["user"] = s.user;
  return out;
}

Json projectPeer(const daemon::PeerView& p) {
  Json out{{"name", p.name},     {"fqdn", p.fqdn},
           {"ipv4", p.ipv4},     {"os", p.os},
           {"online", p.online}, {"lastSeen", p.lastSeen.Format()},
           {"path", p.path}};
  if (p.latencyMs != 0) out["latencyMs"] = p.latencyMs;
  if (p.exitNode) out["exitNode"] = true;
  if (!p.user.empty()) out["user"] = p.user;
  return out;
}

Json projectUpdate(const daemon::UpdateStatus& u) {
  return Json{{"current", u.current}, {"latest", u.latest}, {"available", u.available}, {"state", u.state},
              {"error", u.error},     {"auto", u.autoInstall}, {"unsupported", u.unsupported}};
}

// The agent request as the page shows it: the desktop app's challenge
// included, empty optional members left out.
Json projectAgentRequest(const daemon::AgentRequest& r) {
  Json out{{"id", r.id},     {"agent", r.agent}, {"machine", r.machine},       {"kind", r.kind},
           {"at", r.at.Format()}, {"canDecide", r.canDecide}};
  for (auto [name, value] : {std::pair{"from", &r.from}, {"command", &r.command}, {"path", &r.path},
                             {"content", &r.content}, {"reason", &r.reason}, {"requester", &r.requester},
                             {"challenge", &r.challenge}})
    if (!value->empty()) out[name] = *value;
  if (r.dashboard) out["dashboard"] = true;
  return out;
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

Json ProjectSnapshot(const daemon::Snapshot& s) {
  Json out{{"backendState", s.backendState}, {"serverUrl", s.serverUrl}, {"wantRunning", s.wantRunning},
           {"version", s.version}};
  if (!s.authUrl.empty()) out["authUrl"] = s.authUrl;
  if (!s.error.empty()) out["error"] = s.error;
  if (s.self) out["self"] = projectSelf(*s.self);
  Json peers = Json::array();
  for (const auto& p : s.peers) peers.push_back(projectPeer(p));
  out["peers"] = std::move(peers);
  if (!s.features.empty()) out["features"] = s.features;
  // A service that says nothing of updates leaves the member out.
  if (s.update != daemon::UpdateStatus{}) out["update"] = projectUpdate(s.update);
  if (!s.agentRequests.empty()) {
    Json list = Json::array();
    for (const auto& r : s.agentRequests) list.push_back(projectAgentRequest(r));
    out["agentRequests"] = std::move(list);
  }
  if (!s.routingProblem.empty()) out["routingProblem"] = s.routingProblem;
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
  node_ = std::make_unique<PeerNode>(*this, *clip_);
  peer_ = std::make_unique<drop::PeerRoutes>(
      *node_, drop::OffOrder::AfterSender, std::string(kDropsNotThis),
      [this](drop::ClipMsg msg, const drop::OwnMachine&) { return clip_->Take(std::move(msg)); }, drops_->Receiver());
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
  auto doc = opts_.api.Call(&daemon::LocalClient::Status);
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
    piece = text::TrimSpace(piece);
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
    if (host_ && (want.empty() || host_->ListenAddr() != joinHostPort(want, kPeerPort) || host_->Self() != self))
      old = std::move(host_);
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
      logf(fmt::format("remote desktop: {}", ListenFailure(joinHostPort(want, kPeerPort), h.error())));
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

// Settings: remote.json.
Json App::loadSettings() {
  Json s{{"off", false}, {"allowed", nullptr}, {"clipboardOff", false}, {"clipboardNoSend", false},
         {"clipboardNoReceive", false}};
  auto f = ReadUserFile((fs::path(opts_.configDir) / "remote.json").string());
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
  if (auto w = WriteUserFile((fs::path(opts_.configDir) / "remote.json").string(), out.settings.dump(2)); !w)
    out.error = w.error();
  return out;
}

// For the page: the settings, or why they could not be stored.
errors::Expected<Json> App::updateSettings(const std::function<void(Json&)>& change) {
  auto c = UpdateSettings(change);
  if (c.error) return std::unexpected(*c.error);
  return std::move(c.settings);
}

// --- The bridge ---

const bridge::Table& App::operations() {
  static const bridge::Table table = [] {
    bridge::Table t;
    accountOperations(t);
    windowOperations(t);
    routingOperations(t);
    agentOperations(t);
    remoteOperations(t);
    fileOperations(t);
    return t;
  }();
  return table;
}

std::vector<std::string> App::Operations() { return operations().Names(); }

errors::Expected<Json> App::Call(std::string_view op, const Json& args) {
  const bridge::Handler* h = operations().Find(op);
  if (!h) return errors::Fail("no such operation: {}", op);
  return (*h)(*this, args);
}

}  // namespace qm::desktop
