#include "internal/daemon/peershare.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/client/api.h"
#include "internal/daemon/peerhttp.h"
#include "internal/drop/clipmsg.h"
#include "internal/jsonx/base64.h"
#include "internal/jsonx/jsonx.h"

namespace qm::daemon {

using namespace std::chrono_literals;

namespace {

#ifdef __APPLE__
constexpr std::string_view kClipOffPlatform = "on Windows and macOS the Quillmere app takes copies on this computer";
constexpr std::string_view kDropOffPlatform = "on Windows and macOS the Quillmere app takes files";
#else
// Here the switch is a setting of the service (`daemon --app-receives`).
constexpr std::string_view kClipOffPlatform = "the Quillmere app takes copies on this computer";
constexpr std::string_view kDropOffPlatform = "the Quillmere app takes files on this computer";
#endif
constexpr std::string_view kNotConnected = "this machine isn't connected";
constexpr std::int64_t kHourMillis = 3600 * 1000;

// Which of the two routes a request is for, or its refusal.
std::optional<netio::Response> route(const netio::Request& head, bool& clip) {
  if (auto r = peergate::PostTo(head, {drop::kClipPath, drop::kDropPath})) return r;
  clip = head.Path() == drop::kClipPath;
  return std::nullopt;
}

}  // namespace

PeerShare::PeerShare(PeerShareConfig cfg)
    : cfg_(std::move(cfg)), clk_(cfg_.clk != nullptr ? *cfg_.clk : clock::System()),
      tasks_(task::WithClock(task::Context(), clk_)) {
  if (!cfg_.listenAddr) cfg_.listenAddr = [](const std::string& ip) { return fmt::format("{}:{}", ip, drop::kPeerPort); };
  if (!cfg_.getenv) {
    cfg_.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
  receiver_.Allow = [this](const std::string& ip) { return allowDrop(ip); };
  receiver_.Dir = [this]() -> errors::Expected<std::string> {
    return dropOwner().home + "/" + std::string(kDropFolderName);
  };
  receiver_.OwnerOf = [this] { return dropOwner().owner; };
  receiver_.Saved = [this](const std::string& path, const std::string& from, std::int64_t size) {
    saved(path, from, size);
  };
  receiver_.PrivateFolder = true;
}

PeerShare::~PeerShare() { Stop(); }

void PeerShare::Stop() {
  closeClipInbox();
  tasks_.Stop();
}

void PeerShare::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::Status& st) { syncClipInbox(st); });
  hooks.onWorkStopped.push_back([this] { closeClipInbox(); });
}

std::int64_t PeerShare::nowMillis() const { return clk_.Now().UnixMilli(); }

PeerShare::view PeerShare::snapshot(bool withState) {
  view v;
  if (withState && cfg_.state) v.running = cfg_.state() == ServiceState::Running;
  task::MutexLock l(statusMu_);
  if (last_) v.status = *last_;
  return v;
}

std::string PeerShare::clipReason(const view& v, bool withState) const {
  if (!cfg_.platformOn) return std::string(kClipOffPlatform);
  if ((withState && !v.running) || v.status.self.ipv4.empty()) return std::string(kNotConnected);
  if (v.status.self.user.empty()) {
    return "this machine has no owner to share a clipboard with (tagged, or not signed in): copies only go between "
           "one person's own computers";
  }
  if (HasFeature(v.status, "shared-clipboard-off")) {
    return "the shared clipboard is off in your workspace (Settings \u2192 Shared clipboard)";
  }
  return "";
}

std::string PeerShare::dropReason(const view& v, bool withState) const {
  if (!cfg_.platformOn) return std::string(kDropOffPlatform);
  if ((withState && !v.running) || v.status.self.ipv4.empty()) return std::string(kNotConnected);
  if (v.status.self.user.empty()) return "this machine has no owner: files only go between one person's own devices";
  if (HasFeature(v.status, "file-drops-off")) return "file drops are off in your workspace (Settings \u2192 Devices)";
  return "";
}

void PeerShare::syncClipInbox(const client::Status& st) {
  {
    task::MutexLock l(statusMu_);
    last_ = st;
  }
  view v{.running = true, .status = st};
  const bool clipOn = clipReason(v, false).empty();
  std::string want;
  if (!st.self.ipv4.empty() && (clipOn || dropReason(v, false).empty())) want = cfg_.listenAddr(st.self.ipv4);

  std::unique_ptr<netio::HTTPServer> old;
  bool open = false;
  std::optional<clipfilter::WebClipRef> web;
  {
    task::MutexLock l(mu_);
    if (want != bound_) {
      old = std::move(server_);
      bound_ = want;
      open = !want.empty();
    }
    on_ = clipOn;
    if (!on_) held_.reset();
    if (auto w = clipfilter::WebClip(st.features); w && on_ && w->id != lastWebClip_) {
      lastWebClip_ = w->id;
      web = w;
    }
  }
  // The old server's handlers may wait for the inbox lock: close it outside.
  if (old) old->Close();
  if (open) {
    auto so = peergate::ServerOptions(16, [this](const netio::Request& head) { return admit(head); }, cfg_.logf);
    auto srv = netio::HTTPServer::Listen(
        want, [this](const task::Context& ctx, const netio::Request& req) { return handle(ctx, req); }, so);
    task::MutexLock l(mu_);
    if (!srv) {
      cfg_.logf("clipboard: listen {}: {}", want, srv.error());
      if (bound_ == want) bound_.clear();
    } else if (bound_ == want && !server_) {
      server_ = std::move(*srv);
    } else {
      old = std::move(*srv);  // moved on meanwhile
    }
  }
  if (old) old->Close();
  if (web) {
    tasks_.Go([this, id = web->id](const task::Context& ctx) {
      auto limited = task::WithTimeout(ctx, 30s);
      auto clip = FetchWebClip(limited.ctx, id);
      limited.cancel();
      if (!clip) {
        cfg_.logf("clipboard: from the dashboard: {}", clip.error());
        return;
      }
      keepClip(clip->text, clip->image, nowMillis(), "the dashboard");
    });
  }
}

void PeerShare::closeClipInbox() {
  std::unique_ptr<netio::HTTPServer> old;
  {
    task::MutexLock l(mu_);
    old = std::move(server_);
    bound_.clear();
    held_.reset();
    on_ = false;
  }
  if (old) old->Close();
}

std::string PeerShare::Bound() {
  task::MutexLock l(mu_);
  return server_ ? server_->Address() : "";
}

void PeerShare::keepClip(std::string text, Bytes image, std::int64_t at, std::string from) {
  task::MutexLock l(mu_);
  if (!on_ || (held_ && at < held_->at)) return;
  held_ = ClipCopy{.seq = ++seq_, .text = std::move(text), .image = std::move(image), .at = at, .from = std::move(from)};
  cv_.NotifyAll();
}

ClipWait PeerShare::NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait) {
  auto v = snapshot(true);
  if (auto reason = clipReason(v, true); !reason.empty()) return {.reason = reason};
  const auto deadline = clk_.MonoNow() + wait;
  auto reg = ctx.OnDone([this] {
    task::MutexLock l(mu_);
    cv_.NotifyAll();
  });
  task::UniqueLock lk(mu_);
  for (;;) {
    if (held_ && held_->at < nowMillis() - kHourMillis) held_.reset();
    if (held_ && held_->seq > after) {
      auto text = jsonx::Marshal(*held_);
      if (!text) return {.reason = text.error().message()};
      return {.copy = jsonx::Raw{*text}};
    }
    if (ctx.Err() || clk_.MonoNow() >= deadline) return {};
    cv_.WaitUntil(lk, clk_, deadline, [&]() QM_REQUIRES(mu_) {
      return ctx.Err().has_value() || (held_ && held_->seq > after);
    });
  }
}

std::optional<netio::Response> PeerShare::peerGate(const netio::Request& head) {
  std::string bound;
  {
    task::MutexLock l(mu_);
    bound = server_ ? server_->Address() : bound_;
  }
  return peergate::SameMachine(head, HostOf(bound));
}

std::optional<netio::Response> PeerShare::clipGate(const netio::Request& head, const view& v, std::string& from) const {
  if (auto reason = clipReason(v, true); !reason.empty()) return PlainAnswer(403, reason);
  std::string ip = HostOf(head.remoteAddr);
  const auto* peer = OwnPeer(v.status, ip);
  if (peer == nullptr) return PlainAnswer(403, "only your own machines share a clipboard");
  if (HasFeature(v.status, "clip-rules") && !HasFeature(v.status, "clip-from:" + ip)) {
    return PlainAnswer(403, "your workspace's access rules don't share copies from that computer with this one");
  }
  from = peer->name;
  return std::nullopt;
}

netio::Admission PeerShare::admit(const netio::Request& head) {
  bool clip = false;
  if (auto r = route(head, clip)) return Refuse(std::move(*r));
  if (auto r = peerGate(head)) return Refuse(std::move(*r));
  if (!clip) return receiver_.Admit(head);
  std::string from;
  if (auto r = clipGate(head, snapshot(true), from)) return Refuse(std::move(*r));
  netio::Admission a;
  a.bodyLimit = drop::kMaxClipBody;
  a.passOversize = true;
  return a;
}

netio::Response PeerShare::handle(const task::Context&, const netio::Request& req) {
  bool clip = false;
  if (auto r = route(req, clip)) return std::move(*r);
  if (auto r = peerGate(req)) return std::move(*r);
  if (clip) return receiveClip(req);
  return receiver_.Handle(req);
}

netio::Response PeerShare::receiveClip(const netio::Request& req) {
  auto v = snapshot(true);
  std::string from;
  if (auto r = clipGate(req, v, from)) return std::move(*r);
  constexpr std::string_view needSome = "need some text or an image";
  if (req.bodyTooLarge) return PlainAnswer(400, needSome);
  auto msg = drop::DecodeClipMsg(req.body);
  if (!msg || (msg->text.empty() && msg->image.empty()) || msg->text.size() > clipfilter::kMaxTextBytes) {
    return PlainAnswer(400, needSome);
  }
  auto rules = clipfilter::FromFeatures(v.status.features);
  if (!msg->image.empty()) {
    if (auto ok = rules.AllowsImage(msg->image.size()); !ok.ok) {
      return PlainAnswer(403, "your workspace doesn't share this image: " + std::string(ok.reason));
    }
    if (!drop::IsPNG(msg->image)) return PlainAnswer(400, "need a PNG image");
    msg->text.clear();
  } else if (auto ok = rules.Allows(msg->text); !ok.ok) {
    return PlainAnswer(403, "your workspace doesn't share this copy: " + std::string(ok.reason));
  }
  keepClip(std::move(msg->text), std::move(msg->image), drop::LocalTime(*msg, nowMillis()), from);
  return netio::Response(204);
}

drop::Allowed PeerShare::allowDrop(const std::string& ip) {
  auto v = snapshot(true);
  if (auto reason = dropReason(v, true); !reason.empty()) return {.refusal = reason};
  if (const auto* peer = OwnPeer(v.status, ip)) return {.ok = true, .name = peer->name};
  return {.refusal = "only your own devices can send files to this one"};
}

PeerShare::DropOwner PeerShare::dropOwner() const {
  if (auto user = cfg_.owner ? cfg_.owner() : std::nullopt) return {user->home, drop::Owner{user->uid, user->gid}};
  auto home = cfg_.getenv("HOME");
  return {home && !home->empty() ? *home : "/root", std::nullopt};
}

void PeerShare::saved(const std::string& path, const std::string& from, std::int64_t size) {
  cfg_.logf("drops: {} from {} ({} bytes)", path, from, size);
  auto slash = path.rfind('/');
  DropReport report{.from = from, .name = path.substr(slash + 1), .size = size};
  tasks_.Go([this, report](const task::Context& ctx) {
    auto limited = task::WithTimeout(ctx, 15s);
    (void)ReportDrop(limited.ctx, report);
    limited.cancel();
  });
}

errors::Expected<void> PeerShare::ReportClip(const task::Context& ctx, const std::string& text, const Bytes& image) {
  if (cfg_.reportClip) return cfg_.reportClip(ctx, text, image);
  auto api = client::nodeAPI(cfg_.stateDir);
  if (!api) return std::unexpected(api.error());
  nlohmann::json body = image.empty() ? nlohmann::json{{"text", text}}
                                      : nlohmann::json{{"image", jsonx::EncodeBase64(image)}};
  return api->api.post(ctx, "/machine/clipboard", api->token, body);
}

errors::Expected<WebClip> PeerShare::FetchWebClip(const task::Context& ctx, const std::string& id) {
  if (cfg_.fetchWebClip) return cfg_.fetchWebClip(ctx, id);
  auto api = client::nodeAPI(cfg_.stateDir);
  if (!api) return std::unexpected(api.error());
  WebClip clip;
  if (auto r = api->api.get(ctx, "/machine/clipboard/" + drop::EscapePathSegment(id), api->token, clip); !r) {
    return std::unexpected(r.error());
  }
  return clip;
}

errors::Expected<void> PeerShare::ReportDrop(const task::Context& ctx, const DropReport& d) {
  if (cfg_.reportDrop) return cfg_.reportDrop(ctx, d);
  auto api = client::nodeAPI(cfg_.stateDir);
  if (!api) return std::unexpected(api.error());
  return api->api.post(ctx, "/machine/drops", api->token, d);
}

}  // namespace qm::daemon
