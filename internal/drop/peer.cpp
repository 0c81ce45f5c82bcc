#include "internal/drop/peer.h"

#include <algorithm>

#include "internal/peergate/peergate.h"

namespace qm::drop {

namespace {

constexpr std::string_view kNeedSome = "need some text or an image";

bool has(const std::vector<std::string>& features, std::string_view f) {
  return std::find(features.begin(), features.end(), f) != features.end();
}

netio::Response answer(const Refusal& r) { return peergate::PlainAnswer(r.status, r.text); }

}  // namespace

std::expected<OwnMachine, Refusal> ClipSender(NodeView& view, const std::string& ip, OffOrder order) {
  auto off = [&]() -> std::optional<Refusal> {
    if (auto reason = view.ClipOff(); !reason.empty()) return Refusal{403, std::move(reason)};
    return std::nullopt;
  };
  if (order == OffOrder::BeforeSender) {
    if (auto r = off()) return std::unexpected(std::move(*r));
  }
  auto peer = view.OwnPeer(ip);
  if (!peer) return std::unexpected(Refusal{403, "only your own machines share a clipboard"});
  auto features = view.Features();
  if (has(features, "clip-rules") && !has(features, "clip-from:" + peer->ipv4)) {
    return std::unexpected(
        Refusal{403, "your workspace's access rules don't share copies from that computer with this one"});
  }
  if (order == OffOrder::AfterSender) {
    if (auto r = off()) return std::unexpected(std::move(*r));
  }
  return *peer;
}

Allowed AllowDrop(NodeView& view, const std::string& ip, OffOrder order, std::string_view notThis) {
  if (order == OffOrder::BeforeSender) {
    if (auto reason = view.DropsOff(); !reason.empty()) return {.refusal = std::move(reason)};
  }
  auto peer = view.OwnPeer(ip);
  if (!peer) return {.refusal = "only your own devices can send files to " + std::string(notThis)};
  if (order == OffOrder::AfterSender) {
    if (auto reason = view.DropsOff(); !reason.empty()) return {.refusal = std::move(reason)};
  }
  return {.ok = true, .name = peer->name};
}

std::optional<Refusal> CheckClip(std::string_view text, std::string_view image, const clipfilter::Rules& rules,
                                 std::string_view notReceiving) {
  if ((text.empty() && image.empty()) || text.size() > clipfilter::kMaxTextBytes) {
    return Refusal{400, std::string(kNeedSome)};
  }
  if (!notReceiving.empty()) return Refusal{403, std::string(notReceiving)};
  if (!image.empty()) {
    if (auto ok = rules.AllowsImage(image.size()); !ok.ok) {
      return Refusal{403, "your workspace doesn't share this image: " + std::string(ok.reason)};
    }
    if (!IsPNG(image)) return Refusal{400, "need a PNG image"};
    return std::nullopt;
  }
  if (auto ok = rules.Allows(text); !ok.ok) {
    return Refusal{403, "your workspace doesn't share this copy: " + std::string(ok.reason)};
  }
  return std::nullopt;
}

// --- The routes ---

PeerRoutes::PeerRoutes(NodeView& view, OffOrder order, std::string notThis, ClipTake take, Receiver files)
    : view_(view), order_(order), notThis_(std::move(notThis)), take_(std::move(take)), files_(std::move(files)) {
  files_.Allow = [this](const std::string& ip) { return AllowDrop(view_, ip, order_, notThis_); };
}

bool PeerRoutes::Serves(std::string_view path) { return path == kClipPath || path == kDropPath; }

std::optional<netio::Response> PeerRoutes::gate(const netio::Request& head) const {
  if (auto r = peergate::PostTo(head, {kClipPath, kDropPath})) return r;
  return peergate::SameMachine(head, view_.OwnAddress());
}

netio::Admission PeerRoutes::Admit(const netio::Request& head) const {
  if (auto r = gate(head)) return peergate::Refuse(std::move(*r));
  if (head.Path() != kClipPath) return files_.Admit(head);
  if (auto from = ClipSender(view_, peergate::HostOf(head.remoteAddr), order_); !from) {
    return peergate::Refuse(answer(from.error()));
  }
  netio::Admission a;
  a.bodyLimit = kMaxClipBody;
  a.passOversize = true;
  return a;
}

netio::Response PeerRoutes::Handle(const task::Context&, const netio::Request& req) const {
  if (auto r = gate(req)) return std::move(*r);
  if (req.Path() == kClipPath) return receiveClip(req);
  return files_.Handle(req);
}

netio::Response PeerRoutes::receiveClip(const netio::Request& req) const {
  auto from = ClipSender(view_, peergate::HostOf(req.remoteAddr), order_);
  if (!from) return answer(from.error());
  if (req.bodyTooLarge) return peergate::PlainAnswer(400, kNeedSome);
  auto msg = DecodeClipMsg(req.body);
  if (!msg) return peergate::PlainAnswer(400, kNeedSome);
  auto out = take_(std::move(*msg), *from);
  return out.status == 204 ? netio::Response(204) : peergate::PlainAnswer(out.status, out.text);
}

// --- The listener ---

PeerListener::PeerListener(const PeerRoutes& routes, logger::Logf logf) : routes_(routes), logf_(std::move(logf)) {}

PeerListener::~PeerListener() { Close(); }

errors::Expected<void> PeerListener::Follow(const std::string& addr) {
  task::MutexLock l(mu_);
  if (addr == want_) return {};
  // Closing waits for the handlers in flight, which never take mu_.
  if (srv_) srv_->Close();
  srv_.reset();
  want_ = addr;
  if (addr.empty()) return {};
  auto so = peergate::ServerOptions(16, [this](const netio::Request& head) { return routes_.Admit(head); }, logf_);
  auto srv = netio::HTTPServer::Listen(
      addr, [this](const task::Context& ctx, const netio::Request& req) { return routes_.Handle(ctx, req); }, so);
  if (!srv) {
    want_.clear();
    return std::unexpected(srv.error());
  }
  srv_ = std::move(*srv);
  return {};
}

void PeerListener::Close() {
  task::MutexLock l(mu_);
  if (srv_) srv_->Close();
  srv_.reset();
  want_.clear();
}

std::string PeerListener::Address() const {
  task::MutexLock l(mu_);
  return srv_ ? srv_->Address() : "";
}

}  // namespace qm::drop
