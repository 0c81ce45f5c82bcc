#include "desktop/host/host.h"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "desktop/assets/assets.h"
#include "desktop/remote/streams.h"
#include "desktop/remote/windows.h"
#include "internal/netio/query.h"
#include "internal/peergate/peergate.h"
#include "internal/netio/sniff_listener.h"
#include "internal/netio/tcp_stream.h"
#include "internal/netio/token.h"
#include "internal/netio/websocket.h"

namespace qm::host {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string RandomID() { return netio::NewToken(); }

namespace {

netio::Response plain(int status, std::string_view text) {
  netio::Response r(status);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

std::string hostOf(std::string_view hostPort) {
  auto hp = netio::SplitHostPort(hostPort);
  return hp ? hp->first : std::string(hostPort);
}

std::uint16_t portOf(std::string_view hostPort) {
  auto hp = netio::SplitHostPort(hostPort);
  std::uint16_t port = 0;
  if (hp) std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  return port;
}

// The viewer page loads its files relative to /assets/.
std::string viewerPage() {
  const desktop::Asset* a = desktop::FindAsset("viewer.html");
  if (a == nullptr) return {};
  std::string html(a->Text());
  if (auto p = html.find("<head>"); p != std::string::npos) html.insert(p + 6, "\n<base href=\"/assets/\">");
  return html;
}

// A capture source's websocket as the streams see it.
class CaptureConn final : public remote::SourceConn {
 public:
  CaptureConn(std::shared_ptr<netio::WebSocket> ws, task::Context ctx) : ws_(std::move(ws)), ctx_(std::move(ctx)) {}
  void SendText(const std::string& text) override {
    auto limited = task::WithTimeout(ctx_, remote::kDirectWriteTimeout);
    (void)ws_->WriteText(limited.ctx, text);
    limited.cancel();
  }
  void Close() override { ws_->Close(); }

 private:
  std::shared_ptr<netio::WebSocket> ws_;
  task::Context ctx_;
};

}  // namespace

// One viewer connection, from the upgrade to its end.
struct Host::Session {
  explicit Session(const task::Context& parent) : made(task::WithCancel(parent)), ctx(made.ctx), out(ctx), tasks(ctx) {}
  task::WithCancelResult made;
  task::Context ctx;  // ends with the session (its `done`)
  remote::Outbox out;
  std::string id, name, fqdn, os, ipv4;
  bool autoAccepted = false;
  bool self = false;
  std::unique_ptr<netio::WebSocket> ws;
  remote::LiveLimits limits;
  std::atomic<bool> yielded{false};
  std::unique_ptr<Helpers> helpers;
  std::unique_ptr<remote::Streams> streams;
  std::unique_ptr<remote::SessionClipboard> clip;
  std::once_flag endOnce;
  task::Group tasks;  // the session's own tasks; stopped by the request's task

  void End() {
    std::call_once(endOnce, [this] {
      made.cancel();
      if (ws) ws->Close();
      if (streams) streams->CloseAll();
      if (helpers) helpers->StopAll();
    });
  }
  // A direct write before the send loop runs.
  bool Direct(const std::string& text) {
    auto limited = task::WithTimeout(ctx, remote::kDirectWriteTimeout);
    bool ok = ws->WriteText(limited.ctx, text).has_value();
    limited.cancel();
    return ok;
  }
};

struct Host::Servers {
  std::unique_ptr<netio::HTTPServer> peer;
  std::unique_ptr<netio::SniffListener> mesh;
  std::unique_ptr<netio::SniffListener> loop;
  std::unique_ptr<netio::HTTPServer> capture;
};

Host::Host(Env env, std::string ipv4, bool self)
    : env_(std::move(env)),
      clk_(env_.clk != nullptr ? *env_.clk : clock::System()),
      ipv4_(std::move(ipv4)),
      addr_(netio::JoinHostPort(ipv4_, std::to_string(kPeerPort))),
      self_(self),
      injector_(clk_),
      servers_(std::make_unique<Servers>()),
      tasks_(task::WithClock(task::Context(), clk_)) {}

errors::Expected<std::unique_ptr<Host>> Host::Start(Env env, const std::string& ipv4, bool self) {
  std::unique_ptr<Host> h(new Host(std::move(env), ipv4, self));
  Host* raw = h.get();
  Servers& s = *h->servers_;

  // The peer port's limits; bodies are read only from callers the head
  // admits (dropped files stream with no overall limit).
  auto so = peergate::ServerOptions(64, [raw](const netio::Request& head) { return raw->admit(head); }, h->env_.logf);
  so.clk = &h->clk_;  // handlers' contexts and the idle time-out of dropped files
  s.peer = netio::HTTPServer::Serve([raw](const task::Context& ctx, const netio::Request& req) {
    return raw->route(ctx, req);
  }, so);

  auto sn = peergate::SniffOptions(h->env_.logf);
  sn.firstByteTimeout = h->env_.firstByteTimeout;
  sn.getCertificate = [raw] { return raw->Certificate(); };
  auto mesh = netio::SniffListener::Listen(h->env_.listenAt.empty() ? h->addr_ : h->env_.listenAt, *s.peer, sn);
  if (!mesh) {
    s.peer->Close();
    return errors::Fail(mesh.error());
  }
  s.mesh = std::move(*mesh);

  netio::ServerOptions co;
  co.readHeaderTimeout = 10s;
  co.maxConnections = 2 * (kMaxStream + 1);
  co.logf = h->env_.logf;
  auto cap = netio::HTTPServer::Listen(
      "127.0.0.1:0", [raw](const task::Context&, const netio::Request& req) { return raw->capture(req); }, co);
  if (!cap) {
    s.mesh->Close();
    s.peer->Close();
    return errors::Fail(cap.error());
  }
  s.capture = std::move(*cap);
  h->token_ = RandomID();
  h->localURL_ = "ws://" + s.capture->Address() + "/capture?token=" + h->token_;

  h->tasks_.Go([raw](const task::Context& quit) { raw->keepCert(quit); });
  if (self) {
    auto loop = netio::SniffListener::Listen(
        h->env_.selfListenAt.empty() ? "127.0.0.1:" + std::to_string(kPeerPort) : h->env_.selfListenAt, *s.peer, sn);
    if (loop) s.loop = std::move(*loop);
  }
  return h;
}

Host::~Host() { Close(); }

void Host::Close() {
  {
    task::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  tasks_.Stop();
  Stop();
  if (servers_->mesh) servers_->mesh->Close();
  if (servers_->loop) servers_->loop->Close();
  servers_->peer->Close();
  servers_->capture->Close();
}

std::string Host::PeerAddress() const { return servers_->mesh ? servers_->mesh->Address() : ""; }
std::string Host::SelfAddress() const { return servers_->loop ? servers_->loop->Address() : ""; }

errors::Expected<std::shared_ptr<const netio::Certificate>> Host::Certificate() const {
  auto c = cert();
  if (!c) return errors::Fail(errors::Errorf("no certificate yet"));
  return c;
}

std::shared_ptr<const netio::Certificate> Host::cert() const {
  task::MutexLock lock(certMu_);
  return cert_;
}

std::string Host::BrowserURL() const {
  auto c = cert();
  if (!c || c->DNSNames().empty()) return {};
  return "https://" + netio::JoinHostPort(c->DNSNames().front(), std::to_string(kPeerPort));
}

void Host::keepCert(const task::Context& quit) {
  while (!quit.Done()) {
    std::chrono::nanoseconds wait = kCertRenewEvery;
    auto pair = env_.fetchCert ? env_.fetchCert(quit) : errors::Expected<std::pair<std::string, std::string>>(
                                                            errors::Fail(errors::Errorf("no local API")));
    if (quit.Done()) return;
    errors::Expected<std::shared_ptr<const netio::Certificate>> parsed =
        pair ? netio::Certificate::Parse(pair->first, pair->second) : errors::Fail(pair.error());
    if (parsed) {
      task::MutexLock lock(certMu_);
      cert_ = *parsed;
    } else {
      env_.logf("remote desktop: no HTTPS certificate, browsers can't connect: {}", parsed.error());
      wait = kCertRetryEvery;
    }
    quit.Sleep(wait);
  }
}

std::vector<std::string> Host::names() const {
  std::vector<std::string> out{ipv4_};
  if (auto c = cert()) out.insert(out.end(), c->DNSNames().begin(), c->DNSNames().end());
  if (self_) {
    out.push_back("127.0.0.1");
    out.push_back("localhost");
  }
  return out;
}

// Who may use each route, decided on the head: the assets anyone, the page,
// the platform and the session only a known machine by one of this
// machine's names (and the session by the workspace's rules); none of
// them takes a body.
std::optional<netio::Response> Host::gate(const netio::Request& head, std::optional<Peer>* caller) const {
  std::string_view path = head.Path();
  const bool get = head.method == "GET" || head.method == "HEAD";
  if (path.starts_with("/assets/")) return get ? std::nullopt : std::optional(plain(405, "Method Not Allowed"));
  if (path != "/" && path != "/remote/v0/os" && path != "/remote/v0/connect") return plain(404, "404 page not found");
  if (!get) return plain(405, "Method Not Allowed");
  auto peer = env_.peerByAddr ? env_.peerByAddr(head.remoteAddr) : std::nullopt;
  if (!peer) return plain(403, remote::kNotAMachine);
  // A page elsewhere that rebinds its own name to this address sends that
  // name as Host: only this machine's names reach the routes below.
  if (!remote::HostIsThisMachine(head.Get("Host"), names(), portOf(head.localAddr))) {
    return plain(403, "not a name of this machine");
  }
  if (path == "/remote/v0/connect") {
    bool viewerSelf = remote::ViewerIsSelf(hostOf(head.remoteAddr), addr_);
    if (auto refusal = remote::RuleRefusal(env_.hasFeature, hostOf(head.remoteAddr), peer->name, viewerSelf)) {
      return plain(403, *refusal);
    }
  }
  if (caller) *caller = std::move(peer);
  return std::nullopt;
}

netio::Admission Host::admit(const netio::Request& head) {
  if (env_.peerServes && env_.peerServes(head.Path())) {
    if (env_.peerAdmit) return env_.peerAdmit(head);
    return peergate::Refuse(plain(404, "404 page not found"));
  }
  if (auto r = gate(head, nullptr)) return peergate::Refuse(std::move(*r));
  return netio::Admission{std::nullopt, 0, false};
}

netio::Response Host::route(const task::Context& ctx, const netio::Request& req) {
  std::string_view path = req.Path();
  if (env_.peerServes && env_.peerServes(path)) {
    if (env_.peerHandle) return env_.peerHandle(ctx, req);
    return plain(404, "404 page not found");
  }
  std::optional<Peer> peer;
  if (auto r = gate(req, &peer)) return std::move(*r);
  if (path.starts_with("/assets/")) {
    const desktop::Asset* a = desktop::FindAsset(path.substr(8));
    if (a == nullptr || path.size() == 8) return plain(404, "404 page not found");
    netio::Response r(200);
    r.Set("Content-Type", a->mime);
    r.body = std::string(a->Text());
    return r;
  }
  if (path == "/") {
    netio::Response r(200);
    r.Set("Content-Type", "text/html; charset=utf-8");
    r.body = viewerPage();
    return r;
  }
  if (path == "/remote/v0/os") return plain(200, env_.os).Set("Content-Type", "text/plain");
  bool viewerSelf = remote::ViewerIsSelf(hostOf(req.remoteAddr), addr_);
  netio::WSAcceptOptions wo;
  wo.readBufferBytes = 4096;
  wo.writeBufferBytes = 65536;
  wo.readLimit = kViewerReadLimit;
  wo.checkOrigin = [this](const netio::Request& r) {
    return remote::OriginAllowed(r.Get("Origin"), r.Get("Host"), env_.webView);
  };
  wo.logf = env_.logf;
  Peer who = *peer;
  if (viewerSelf) {
    who.os = env_.os;
    who.fqdn.clear();
  }
  return netio::AcceptWebSocket(req, wo, [this, who, viewerSelf](const task::Context& c,
                                                                  std::unique_ptr<netio::WebSocket> ws) {
    runViewer(c, std::move(ws), who, viewerSelf);
  });
}

Json Host::requestJSON(const Session& s) const {
  Json j{{"id", s.id}, {"name", s.name}, {"fqdn", s.fqdn}, {"os", s.os}};
  if (s.autoAccepted) j["auto"] = true;
  return j;
}

std::shared_ptr<Host::Session> Host::current() const {
  task::MutexLock lock(mu_);
  return session_;
}

void Host::Stop() {
  if (auto s = current()) s->End();
}

void Host::runViewer(const task::Context& serverCtx, std::unique_ptr<netio::WebSocket> ws, const Peer& peer,
                     bool viewerSelf) {
  auto emit = [this](const std::string& ev, const Json& v) {
    if (env_.emit) env_.emit(ev, v);
  };
  auto sess = std::make_shared<Session>(task::WithClock(serverCtx, clk_));
  Session& s = *sess;
  s.ws = std::move(ws);
  s.ws->SetReadLimit(kViewerReadLimit);
  s.id = RandomID();
  s.name = peer.name;
  s.fqdn = peer.fqdn;
  s.os = peer.os;
  s.ipv4 = peer.ipv4;
  s.self = viewerSelf;

  Settings settings = env_.settings ? env_.settings() : Settings{};
  if (settings.off) {
    s.Direct(remote::ClosedMessage(remote::ClosedOff()));
    s.End();
    return;
  }
  s.autoAccepted = remote::AutoAccepts(s.self, s.fqdn, settings.allowed, env_.hasFeature);
  auto decision = admission_.Register(s.id);
  if (!decision) {
    s.Direct(remote::ClosedMessage(remote::ClosedBusy()));
    s.End();
    return;
  }

  // Streams and input live from the start, so that the reader can run
  // while the user is asked (a viewer that leaves ends the wait).
  if (env_.makeHelpers) s.helpers = env_.makeHelpers();
  remote::StreamHooks hooks;
  hooks.displays = [this] {
    if (env_.displays) return env_.displays();
    return env_.input ? env_.input->Displays() : std::vector<remote::Display>{};
  };
  hooks.helperRunning = [&s](int slot) { return s.helpers && s.helpers->Running(slot); };
  hooks.startHelper = [&s](int slot, const std::string& url) -> errors::Expected<void> {
    if (!s.helpers) return errors::Fail(errors::Errorf("no capture helpers here"));
    return s.helpers->Start(slot, url);
  };
  hooks.go = [&s](std::function<void()> fn) { s.tasks.Go([fn = std::move(fn)](const task::Context&) { fn(); }); };
  hooks.logf = env_.logf;
  s.streams = std::make_unique<remote::Streams>(s.out, localURL_ + "&id=" + s.id, hooks);
  if (env_.clipboard) s.clip = std::make_unique<remote::SessionClipboard>(*env_.clipboard, s.limits, env_.logf);

  s.tasks.Go([this, sess](const task::Context&) {
    Session& s = *sess;
    remote::SessionInput::Options io;
    io.self = s.self;
    io.viewerOS = s.os;
    io.macHost = env_.os == "macos" || env_.os == "darwin";
    io.limits = &s.limits;
    io.yielded = &s.yielded;
    remote::LocalActivity never(clk_);
    io.local = env_.local ? env_.local : &never;
    io.sink.inject = [this](const std::optional<remote::Rect>& rect, const remote::InputEvent& ev) {
      if (env_.input) remote::Deliver(injector_, *env_.input, rect, ev);
    };
    io.sink.focus = [this](uint64_t w) {
      if (env_.windows) env_.windows->Focus(w);
    };
    io.queueText = [&s](std::string text) { return s.out.PutText(std::move(text)); };
    io.logf = env_.logf;
    remote::SessionInput input(std::move(io));
    for (;;) {
      auto m = s.ws->Read(s.ctx);
      if (!m) break;
      if (!admission_.IsSession(s.id)) continue;
      auto ev = remote::DecodeViewerMessage(m->data);
      if (!ev) continue;
      switch (remote::OpOf(ev->t)) {
        case remote::ViewerOp::Clip:
          if (s.clip) s.clip->FromViewer(ev->text);
          break;
        case remote::ViewerOp::Multi:
          s.tasks.Go([&s](const task::Context&) { s.streams->SetMulti(); });
          break;
        case remote::ViewerOp::Screen:
          s.tasks.Go([&s, i = ev->i](const task::Context&) { s.streams->SelectView(i); });
          break;
        case remote::ViewerOp::Windows: {
          auto list = env_.windows ? remote::ListWindows(*env_.windows, ::getpid()) : std::vector<remote::RemoteWindow>{};
          s.out.PutText(remote::WindowsMessage(list));
          break;
        }
        case remote::ViewerOp::Keyframe:
          s.streams->RequestKeyframe(ev->s);
          break;
        case remote::ViewerOp::Ping:
          s.out.PutText(remote::PongMessage(ev->n));
          break;
        case remote::ViewerOp::Audio:
          // The sound of this machine holds what its own viewer plays: a
          // viewer here would hear itself again and again.
          s.streams->SetAudio(ev->on && !s.self);
          break;
        case remote::ViewerOp::Quality:
          s.streams->SetSmooth(ev->smooth);
          break;
        case remote::ViewerOp::Unknown:
          break;
        default: {
          auto rect = s.streams->InputRect(ev->s);
          input.Handle(std::move(*ev), rect);
        }
      }
    }
    input.Release();
    if (env_.input) env_.input->ReleaseAll();
    s.End();
  });

  bool accepted = s.autoAccepted;
  if (!accepted) {
    emit("remote:request", requestJSON(s));
    if (env_.showWindow) env_.showWindow();
    accepted = remote::AwaitDecision(s.ctx, **decision);
  }
  using Outcome = remote::Admission::Outcome;
  bool admitted = admission_.Settle(
      s.id, s.ctx.Done() ? Outcome::kViewerLeft : (accepted ? Outcome::kAccepted : Outcome::kDeclined));
  emit("remote:request-done", s.id);
  if (!admitted) {
    if (!s.ctx.Done()) s.Direct(remote::ClosedMessage(remote::ClosedDeclined()));
    s.End();
    s.tasks.Stop();
    return;
  }
  {
    task::MutexLock lock(mu_);
    session_ = sess;
  }
  s.limits.Set(remote::ReadLimits(env_.hasFeature));
  s.Direct(remote::AcceptedMessage(s.limits.viewOnly.load(), !s.limits.noClip.load()));
  emit("remote:start", requestJSON(s));

  auto end = [&s] { s.End(); };
  if (env_.nativeCapture) {
    s.tasks.Go([this, &s, end](const task::Context&) {
      auto r = env_.nativeCapture(localURL_ + "&id=" + s.id, s.ctx);
      if (!r && !s.ctx.Done()) {
        env_.logf("remote capture: {}", r.error());
        s.out.EndWith(remote::ClosedCapture(r.error().message()), end);
      }
    });
  }
  if (s.clip) s.tasks.Go([&s](const task::Context&) { s.clip->Watch(s.out); });
  if (!s.self) {
    s.tasks.Go([this, &s, end, emit](const task::Context&) {
      remote::ReportHooks rh;
      rh.has = env_.hasFeature;
      rh.report = [this, &s](std::string_view state) {
        return env_.report ? env_.report(s.id, s.name, state) : std::string();
      };
      rh.ended = [&s, end, emit](const remote::Ending& e) {
        emit("remote:ended", e.notice);
        s.out.EndWith(e.closed, end);
      };
      remote::ReportLoop(s.out, s.limits, rh);
    });
    if (env_.local) {
      s.tasks.Go([this, &s](const task::Context&) { remote::TellLocalUse(s.out, s.yielded, *env_.local); });
    }
    if (env_.watchLocal) s.tasks.Go([this](const task::Context& c) { env_.watchLocal(c); });
  }

  remote::SendLoop(s.out, [&s](const remote::WsMsg& m, std::chrono::seconds timeout) -> errors::Expected<void> {
    auto limited = task::WithTimeout(s.ctx, timeout);
    errors::Expected<void> r;
    if (m.kind == remote::WsMsg::Ping) {
      r = s.ws->Ping(limited.ctx);
    } else {
      r = s.ws->Write(limited.ctx, m.kind == remote::WsMsg::Binary ? netio::WSKind::Binary : netio::WSKind::Text,
                      {reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()});
    }
    limited.cancel();
    return r;
  });
  s.End();
  s.tasks.Stop();
  admission_.Finish(s.id);
  {
    task::MutexLock lock(mu_);
    if (session_ == sess) session_.reset();
  }
  emit("remote:end", s.id);
}

netio::Response Host::capture(const netio::Request& req) {
  if (req.Path() != "/capture") return plain(404, "404 page not found");
  if (req.method != "GET") return plain(405, "Method Not Allowed");
  if (!netio::SameToken(netio::QueryValue(req.target, "token"), token_)) return plain(403, "bad token");
  auto sess = current();
  if (!sess || netio::QueryValue(req.target, "id") != sess->id) return plain(409, "no session");
  netio::WSAcceptOptions wo;
  wo.readBufferBytes = 262144;
  wo.readLimit = kCaptureReadLimit;
  wo.logf = env_.logf;
  int k = 0;
  std::string screen = netio::QueryValue(req.target, "screen");
  if (!screen.empty()) {
    if (auto [p, ec] = std::from_chars(screen.data(), screen.data() + screen.size(), k); ec != std::errc()) k = 0;
  }
  std::weak_ptr<Session> weak = sess;
  return netio::AcceptWebSocket(req, wo, [weak, k](const task::Context&, std::unique_ptr<netio::WebSocket> owned) {
    std::shared_ptr<netio::WebSocket> ws = std::move(owned);
    auto sess = weak.lock();
    if (!sess || k < 0 || k > kMaxStream) {
      ws->Close();
      return;
    }
    auto conn = std::make_shared<CaptureConn>(ws, sess->ctx);
    sess->streams->Register(k, conn);
    for (;;) {
      auto m = ws->Read(sess->ctx);
      if (!m) break;
      sess->streams->OnSourceMessage(k, m->kind == netio::WSKind::Binary, std::move(m->data));
    }
    sess->streams->Remove(k, conn);
    ws->Close();
  });
}

}  // namespace qm::host
