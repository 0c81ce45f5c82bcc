#include "internal/daemon/peershare.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/client/calls.h"
#include "internal/daemon/peerhttp.h"
#include "internal/drop/clipmsg.h"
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

}  // namespace

PeerShare::PeerShare(PeerShareConfig cfg)
    : cfg_(std::move(cfg)), clk_(cfg_.clk != nullptr ? *cfg_.clk : clock::System()),
      tasks_(task::WithClock(task::Context(), clk_)),
      routes_(node_, drop::OffOrder::BeforeSender, "this one",
              [this](drop::ClipMsg msg, const drop::OwnMachine& from) { return takeClip(std::move(msg), from); },
              files()),
      listener_(routes_, cfg_.logf) {
  if (!cfg_.listenAddr) cfg_.listenAddr = [](const std::string& ip) { return fmt::format("{}:{}", ip, drop::kPeerPort); };
  if (!cfg_.getenv) {
    cfg_.getenv = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

drop::Receiver PeerShare::files() {
  drop::Receiver r;
  r.Dir = [this]() -> errors::Expected<std::string> { return dropOwner().home + "/" + std::string(kDropFolderName); };
  r.OwnerOf = [this] { return dropOwner().owner; };
  r.Saved = [this](const std::string& path, const std::string& from, std::int64_t size) { saved(path, from, size); };
  r.PrivateFolder = true;
  return r;
}

PeerShare::~PeerShare() { Stop(); }

void PeerShare::Stop() {
  closeClipInbox();
  tasks_.Stop();
}

void PeerShare::Hook(Hooks& hooks) {
  hooks.onStatus.push_back([this](const client::StatusRef& st) { syncClipInbox(st); });
  hooks.onWorkStopped.push_back([this] { closeClipInbox(); });
}

std::int64_t PeerShare::nowMillis() const { return clk_.Now().UnixMilli(); }

bool PeerShare::running() const { return cfg_.state && cfg_.state() == ServiceState::Running; }

std::string PeerShare::clipReason(const client::Status& st, bool running) const {
  if (!cfg_.platformOn) return std::string(kClipOffPlatform);
  if (!running || st.self.ipv4.empty()) return std::string(kNotConnected);
  if (st.self.user.empty()) {
    return "this machine has no owner to share a clipboard with (tagged, or not signed in): copies only go between "
           "one person's own computers";
  }
  if (HasFeature(st, "shared-clipboard-off")) {
    return "the shared clipboard is off in your workspace (Settings \u2192 Shared clipboard)";
  }
  return "";
}

std::string PeerShare::dropReason(const client::Status& st, bool running) const {
  if (!cfg_.platformOn) return std::string(kDropOffPlatform);
  if (!running || st.self.ipv4.empty()) return std::string(kNotConnected);
  if (st.self.user.empty()) return "this machine has no owner: files only go between one person's own devices";
  if (HasFeature(st, "file-drops-off")) return "file drops are off in your workspace (Settings \u2192 Devices)";
  return "";
}

std::string PeerShare::node::OwnAddress() {
  task::MutexLock l(s_.statusMu_);
  return s_.last_ ? s_.last_->self.ipv4 : "";
}

std::optional<drop::OwnMachine> PeerShare::node::OwnPeer(const std::string& ip) {
  task::MutexLock l(s_.statusMu_);
  const auto* p = s_.last_ ? daemon::OwnPeer(*s_.last_, ip) : nullptr;
  if (p == nullptr) return std::nullopt;
  return drop::OwnMachine{.name = p->name, .ipv4 = p->ipv4};
}

std::vector<std::string> PeerShare::node::Features() {
  task::MutexLock l(s_.statusMu_);
  return s_.last_ ? s_.last_->features : std::vector<std::string>{};
}

std::string PeerShare::node::ClipOff() {
  const bool running = s_.running();
  task::MutexLock l(s_.statusMu_);
  return s_.clipReason(s_.last_ ? *s_.last_ : client::Status{}, running);
}

std::string PeerShare::node::DropsOff() {
  const bool running = s_.running();
  task::MutexLock l(s_.statusMu_);
  return s_.dropReason(s_.last_ ? *s_.last_ : client::Status{}, running);
}

void PeerShare::syncClipInbox(const client::StatusRef& record) {
  const client::Status& st = *record;
  {
    task::MutexLock l(statusMu_);
    last_ = record;
  }
  const bool clipOn = clipReason(st, true).empty();
  std::string want;
  if (!st.self.ipv4.empty() && (clipOn || dropReason(st, true).empty())) want = cfg_.listenAddr(st.self.ipv4);

  std::optional<clipfilter::WebClipRef> web;
  {
    task::MutexLock l(mu_);
    on_ = clipOn;
    if (!on_) held_.reset();
    if (auto w = clipfilter::WebClip(st.features); w && on_ && w->id != lastWebClip_) {
      lastWebClip_ = w->id;
      web = w;
    }
  }
  // The next status record tries again.
  if (auto r = listener_.Follow(want); !r) cfg_.logf("clipboard: listen {}: {}", want, r.error());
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
  listener_.Close();
  task::MutexLock l(mu_);
  held_.reset();
  on_ = false;
}

std::string PeerShare::Bound() { return listener_.Address(); }

void PeerShare::keepClip(std::string text, Bytes image, std::int64_t at, std::string from) {
  task::MutexLock l(mu_);
  if (!on_ || (held_ && at < held_->at)) return;
  held_ = ClipCopy{.seq = ++seq_, .text = std::move(text), .image = std::move(image), .at = at, .from = std::move(from)};
  cv_.NotifyAll();
}

ClipWait PeerShare::NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait) {
  if (auto reason = node_.ClipOff(); !reason.empty()) return {.reason = reason};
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

drop::ClipOutcome PeerShare::takeClip(drop::ClipMsg msg, const drop::OwnMachine& from) {
  const std::string_view image(reinterpret_cast<const char*>(msg.image.data()), msg.image.size());
  if (auto r = drop::CheckClip(msg.text, image, clipfilter::FromFeatures(node_.Features()))) {
    return {.status = r->status, .text = std::move(r->text)};
  }
  if (!msg.image.empty()) msg.text.clear();
  const std::int64_t at = drop::LocalTime(msg, nowMillis());
  keepClip(std::move(msg.text), std::move(msg.image), at, from.name);
  return {};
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
  return client::ReportClip(ctx, cfg_.stateDir, text, image);
}

errors::Expected<WebClip> PeerShare::FetchWebClip(const task::Context& ctx, const std::string& id) {
  if (cfg_.fetchWebClip) return cfg_.fetchWebClip(ctx, id);
  return client::FetchWebClip(ctx, cfg_.stateDir, id);
}

errors::Expected<void> PeerShare::ReportDrop(const task::Context& ctx, const DropReport& d) {
  if (cfg_.reportDrop) return cfg_.reportDrop(ctx, d);
  return client::ReportDrop(ctx, cfg_.stateDir, d);
}

}  // namespace qm::daemon
