#include "desktop/app/clipsync.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "desktop/app/drops.h"
#include "desktop/app/portholder.h"
#include "desktop/app/snapshot.h"
#include "internal/drop/clipmsg.h"
#include "internal/drop/drop.h"
#include "internal/jsonx/base64.h"
#include "internal/peergate/peergate.h"
#include "internal/text/pathsegment.h"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchEvery = 400ms;
constexpr auto kTextSendLimit = 4s;
constexpr auto kImageSendLimit = 30s;
constexpr std::size_t kMaxReportedImage = 2097152;
constexpr std::int64_t kNoticeEveryMillis = 60000;
constexpr std::string_view kWhere = "computer";
constexpr std::string_view kNeedSome = "need some text or an image";
constexpr std::string_view kSharingOffHere = "the shared clipboard is off here";
// Clipboard types by which password managers mark a copy that must not leave
// the machine (KeePassXC and KDE on X11; the pasteboard names elsewhere).
constexpr std::string_view kConcealedTypes[] = {"x-kde-passwordManagerHint", "org.nspasteboard.ConcealedType",
                                                "org.nspasteboard.TransientType"};

std::array<unsigned char, 32> sha256(const std::string& data) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

ClipSync::ClipSync(App& app, Shell& shell, const Options& opts)
    : app_(app), shell_(shell), opts_(opts), clk_(opts.clk ? *opts.clk : clock::System()),
      tasks_(task::WithClock(task::Context(), clk_)) {
  if (opts_.clipSim) {
    // The loopback harness: copies posted to 127.0.0.1:41117 are taken
    // without the peer checks.
    netio::ServerOptions so;
    so.readHeaderTimeout = 10s;
    so.maxConnections = 8;
    so.maxBodyBytes = drop::kMaxClipBody;
    auto srv = netio::HTTPServer::Listen("127.0.0.1:41117", [this](const task::Context&, const netio::Request& req) {
      if (req.Path() != drop::kClipPath) return peergate::PlainAnswer(404, "404 page not found");
      if (req.method != "POST") return peergate::PlainAnswer(405, "Method Not Allowed");
      if (!look().on) return peergate::PlainAnswer(403, kSharingOffHere);
      auto msg = drop::DecodeClipMsg(req.body);
      if (!msg) return peergate::PlainAnswer(400, kNeedSome);
      auto out = Take(*msg);
      return out.status == 204 ? netio::Response(204) : peergate::PlainAnswer(out.status, out.text);
    }, so);
    if (srv)
      sim_ = std::move(*srv);
    else
      logf(fmt::format("clipboard simulator: {}", srv.error().message()));
  }
}

ClipSync::~ClipSync() {
  CloseListener();
  if (sim_) sim_->Close();
  Stop();
}

void ClipSync::Stop() { tasks_.Stop(); }

void ClipSync::spawn(std::function<void(const task::Context&)> fn) {
  inFlight_++;
  tasks_.Go([this, fn = std::move(fn)](const task::Context& ctx) {
    fn(ctx);
    inFlight_--;
  });
}

std::int64_t ClipSync::nowMillis() const { return clk_.Now().UnixMilli(); }

void ClipSync::logf(const std::string& line) const {
  if (opts_.logf) opts_.logf(line);
}

ClipSync::view ClipSync::look() {
  view v;
  v.snap = app_.Snapshot();
  v.settings = app_.Settings();
  std::vector<std::string> features = v.snap ? featuresOf(*v.snap) : std::vector<std::string>{};
  v.rules = clipfilter::FromFeatures(features);
  if (flag(v.settings, "clipboardOff") || std::ranges::find(features, "shared-clipboard-off") != features.end())
    return v;
  if (opts_.clipSim) {
    v.on = true;
  } else if (v.snap && str(*v.snap, "backendState") == "Running" && v.snap->contains("self")) {
    v.on = !str((*v.snap)["self"], "user").empty();
  }
  return v;
}

// --- Local copies ---

bool ClipSync::concealed() {
  auto types = shell_.ClipboardTypes();
  if (!types) return true;
  return std::ranges::any_of(*types, [](const std::string& t) {
    return std::ranges::find(kConcealedTypes, std::string_view(t)) != std::end(kConcealedTypes);
  });
}

void ClipSync::Watch(const task::Context& ctx) {
  do {
    Check();
  } while (ctx.Sleep(kWatchEvery));
}

void ClipSync::Check() {
  std::uint64_t count = shell_.ClipboardChangeCount();
  std::string text = shell_.ClipboardText();
  bool fresh = false, moved = false;
  std::int64_t at = 0;
  {
    task::MutexLock l(mu_);
    if (!started_) {
      // What is on the clipboard at start stays here.
      started_ = true;
      last_ = text;
      seq_ = count;
      return;
    }
    if (text != last_) {
      fresh = true;
      last_ = text;
      at_ = nowMillis();
    }
    at = at_;
    moved = count != 0 && count != seq_;
    seq_ = count;
  }
  if (fresh && !text.empty()) {
    shareText(text, at);
  } else if (text.empty() && moved) {
    shareImage();
  }
}

void ClipSync::shareText(const std::string& text, std::int64_t at) {
  if (concealed()) return;
  view v = look();
  if (!v.on || flag(v.settings, "clipboardNoSend")) return;
  if (auto ok = v.rules.Allows(text); !ok.ok) {
    notice(ok.reason, clipfilter::KindOf(text), v.rules);
    return;
  }
  if (!v.rules.HistoryOff) {
    spawn([this, text](const task::Context&) {
      (void)opts_.api.Do("POST", "/localapi/v0/clipboard", Json{{"text", text}}, nullptr);
    });
  }
  send(text, "", at, kTextSendLimit, v);
}

void ClipSync::shareImage() {
  std::string png = shell_.ClipboardImage();
  if (png.empty()) return;
  auto hash = sha256(png);
  bool same;
  std::int64_t at;
  {
    task::MutexLock l(mu_);
    same = hash == lastImg_;
    lastImg_ = hash;
    if (!same) at_ = nowMillis();
    at = at_;
  }
  if (same || concealed()) return;
  view v = look();
  if (!v.on || flag(v.settings, "clipboardNoSend")) return;
  if (auto ok = v.rules.AllowsImage(png.size()); !ok.ok) {
    notice(ok.reason, clipfilter::kImage, v.rules);
    return;
  }
  if (!v.rules.HistoryOff && png.size() <= kMaxReportedImage) {
    spawn([this, png](const task::Context&) {
      (void)opts_.api.Do("POST", "/localapi/v0/clipboard", Json{{"image", jsonx::EncodeBase64(png)}}, nullptr);
    });
  }
  send("", png, at, kImageSendLimit, v);
}

std::shared_ptr<httpc::Client> ClipSync::client() {
  task::MutexLock l(mu_);
  if (!client_) {
    auto c = httpc::Client::New({.connectTimeout = 4s});
    if (c) client_ = *c;
  }
  return client_;
}

void ClipSync::send(const std::string& text, const std::string& image, std::int64_t at,
                    std::chrono::milliseconds limit, const view& v) {
  drop::ClipMsg m;
  m.text = text;
  m.image.assign(image.begin(), image.end());
  m.at = at;
  m.sent = nowMillis();
  auto body = drop::EncodeClipMsg(m);
  if (!body) return;

  std::vector<std::string> targets;
  if (v.snap && v.snap->contains("self")) {
    const Json& self = (*v.snap)["self"];
    std::string user = str(self, "user"), mine = str(self, "ipv4");
    bool ruled = hasFeatureIn(*v.snap, "clip-rules");
    if (!user.empty() && v.snap->contains("peers") && (*v.snap)["peers"].is_array()) {
      for (const auto& p : (*v.snap)["peers"]) {
        std::string ip = str(p, "ipv4");
        if (!flag(p, "online") || str(p, "user") != user || ip.empty() || ip == mine) continue;
        if (ruled && !hasFeatureIn(*v.snap, "clip-to:" + ip)) continue;
        targets.push_back(opts_.peerAddr ? opts_.peerAddr(ip) : joinHostPort(ip, drop::kPeerPort));
      }
    }
  }
  if (opts_.clipSim) targets.push_back("127.0.0.1:41116");
  auto c = client();
  if (!c) return;
  for (const auto& t : targets) {
    spawn([c, url = "http://" + t + std::string(drop::kClipPath), body = *body, limit](const task::Context& ctx) {
      auto limited = task::WithTimeout(ctx, limit);
      httpc::Request req;
      req.method = "POST";
      req.url = url;
      req.headers = {{"Content-Type", "application/json"}};
      req.body = body;
      req.bodyLimit = [](int) { return std::optional<std::size_t>(0); };
      (void)c->Do(limited.ctx, req);  // a peer that misses a copy misses it
      limited.cancel();
    });
  }
}

void ClipSync::notice(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules) {
  std::string msg = clipfilter::SkipMessage(reason, kind, kWhere, rules);
  if (msg.empty()) return;
  {
    task::MutexLock l(mu_);
    std::string key = fmt::format("{}/{}", reason, kind);
    std::int64_t now = nowMillis();
    auto it = told_.find(key);
    if (it != told_.end() && now - it->second < kNoticeEveryMillis) return;
    told_[key] = now;
  }
  shell_.Emit("clip:skipped", Json("Not shared. " + msg));
  spawn([this, msg](const task::Context&) { shell_.Notify("Copy not shared", msg); });
}

// --- The peer listener ---

void ClipSync::SyncListener(const Json* snap, bool hostRunning) {
  std::string want;
  if (!hostRunning && snap && str(*snap, "backendState") == "Running" && snap->contains("self")) {
    std::string ip = str((*snap)["self"], "ipv4");
    if (!ip.empty()) want = opts_.listenAddr ? opts_.listenAddr(ip) : joinHostPort(ip, drop::kPeerPort);
  }
  task::MutexLock l(lnMu_);
  if (!ln_) {
    if (want.empty()) return;
    ln_ = std::make_unique<drop::PeerListener>(app_.Peer(),
                                               logger::Logf([this](std::string_view line) { logf(std::string(line)); }));
  }
  auto r = ln_->Follow(want);
  if (!r) {
    // Every pass tries again; the log says it once (until it changes).
    if (r.error().message() != lastFailure_) {
      lastFailure_ = r.error().message();
      logf(fmt::format("shared clipboard: {}", ListenFailure(want, r.error())));
    }
    return;
  }
  if (!want.empty()) lastFailure_.clear();
}

void ClipSync::CloseListener() {
  task::MutexLock l(lnMu_);
  if (ln_) ln_->Close();
}

std::string ClipSync::ListenAddress() const {
  task::MutexLock l(lnMu_);
  return ln_ ? ln_->Address() : "";
}

// --- Copies from others ---

ClipOutcome ClipSync::Take(const drop::ClipMsg& msg) {
  return Apply(msg.text, std::string(msg.image.begin(), msg.image.end()), drop::LocalTime(msg, nowMillis()));
}

ClipOutcome ClipSync::Apply(const std::string& text, const std::string& image, std::int64_t at) {
  view v = look();
  const std::string_view notReceiving =
      flag(v.settings, "clipboardNoReceive") ? "this machine doesn't paste copies from your others" : "";
  if (auto r = drop::CheckClip(text, image, v.rules, notReceiving)) return {r->status, std::move(r->text)};
  if (!image.empty()) return applyImage(image, at);
  bool newer;
  {
    task::MutexLock l(mu_);
    newer = at > at_ && text != last_;
    if (newer) {
      last_ = text;
      at_ = at;
    }
  }
  if (newer) shell_.SetClipboard(text);
  return {};
}

ClipOutcome ClipSync::applyImage(const std::string& png, std::int64_t at) {
  auto hash = sha256(png);
  bool newer;
  {
    task::MutexLock l(mu_);
    newer = at > at_ && hash != lastImg_;
    if (newer) {
      lastImg_ = hash;
      at_ = at;
      last_.clear();
    }
  }
  if (newer && !shell_.SetClipboardImage(png)) return {500, "couldn't set the clipboard: the clipboard didn't take the image"};
  return {};
}

// --- Dashboard copies ---

void ClipSync::CheckWebClip(const Json& snap) {
  auto web = clipfilter::WebClip(featuresOf(snap));
  if (!web) return;
  {
    task::MutexLock l(mu_);
    bool same = web->id == webID_;
    webID_ = web->id;
    if (same) return;
  }
  if (!look().on) return;
  spawn([this, id = web->id](const task::Context&) {
    auto got = opts_.api.Get("/localapi/v0/clipboard/" + text::EscapePathSegment(id));
    if (!got) {
      logf(fmt::format("shared clipboard: from the dashboard: {}", got.error().message()));
      return;
    }
    auto msg = drop::DecodeClipMsg(got->dump());
    if (!msg) {
      logf(fmt::format("shared clipboard: from the dashboard: {}", msg.error().message()));
      return;
    }
    auto out = Apply(msg->text, std::string(msg->image.begin(), msg->image.end()), nowMillis());
    if (out.status != 204) logf(fmt::format("shared clipboard: from the dashboard: {}", out.text));
  });
}

// --- The app's view of the node ---

std::string PeerNode::OwnAddress() {
  auto snap = app_.Snapshot();
  return snap && snap->contains("self") ? str((*snap)["self"], "ipv4") : "";
}

std::optional<drop::OwnMachine> PeerNode::OwnPeer(const std::string& ip) {
  auto peer = app_.PeerByAddr(joinHostPort(ip, 0));
  auto snap = app_.Snapshot();
  std::string user = snap && snap->contains("self") ? str((*snap)["self"], "user") : "";
  if (!peer || user.empty() || str(*peer, "user") != user) return std::nullopt;
  return drop::OwnMachine{.name = str(*peer, "name"), .ipv4 = str(*peer, "ipv4")};
}

std::vector<std::string> PeerNode::Features() {
  auto snap = app_.Snapshot();
  return snap ? featuresOf(*snap) : std::vector<std::string>{};
}

std::string PeerNode::ClipOff() { return clip_.SharingOn() ? "" : std::string(kSharingOffHere); }

std::string PeerNode::DropsOff() {
  auto snap = app_.Snapshot();
  return snap && hasFeatureIn(*snap, "file-drops-off") ? std::string(kDropsOff) : "";
}

}  // namespace qm::desktop
