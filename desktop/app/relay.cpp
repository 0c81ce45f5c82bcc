#include "desktop/app/relay.h"

#include <cerrno>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/netaddr/netaddr.h"
#include "internal/netio/query.h"
#include "internal/netio/token.h"
#include "internal/netio/websocket.h"
#include "internal/peergate/peergate.h"
#include "internal/task/context.h"
#include "internal/task/group.h"

namespace qm::desktop {

namespace {

using namespace std::chrono_literals;

// The remote side may send media key frames; the viewer only its control
// messages.
constexpr std::size_t kRemoteReadLimit = 16 << 20;
constexpr std::size_t kViewerReadLimit = 128 << 10;

std::string escape(std::string_view s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  if (!e) return "";
  std::string out(e);
  curl_free(e);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies messages from one side to the other until a read or a write fails.
void pump(const task::Context& ctx, netio::WebSocket& from, netio::WebSocket& to, std::chrono::milliseconds limit) {
  for (;;) {
    auto m = from.Read(ctx);
    if (!m) return;
    auto w = task::WithTimeout(ctx, limit);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size());
    if (!to.Write(w.ctx, m->kind, bytes)) return;
  }
}

}  // namespace

std::string RelayDialFailure(const errors::Error& err, bool localNetworkPrivacy) {
  if (auto* s = err.As<netio::WSHandshakeStatus>(); s && s->status == 403) return std::string(kRelayRefusedByWorkspace);
  bool noRoute = err.Errno() == EHOSTUNREACH || lower(err.message()).find("no route to host") != std::string::npos;
  if (localNetworkPrivacy && noRoute) return std::string(kRelayNoLocalNetwork);
  return std::string(kRelayUnreachable);
}

ViewerRelay::ViewerRelay(RelayOptions opts) : opts_(std::move(opts)) {}

ViewerRelay::~ViewerRelay() {
  if (server_) server_->Close();
}

void ViewerRelay::logf(const std::string& line) const {
  if (opts_.logf) opts_.logf(line);
}

std::string ViewerRelay::Base() const { return base_; }

void ViewerRelay::start() {
  // The token is in place before the first request can arrive.
  token_ = netio::NewToken();
  if (token_.empty()) {
    logf("remote relay: no random bytes for the token");
    return;
  }
  netio::ServerOptions so;
  so.readHeaderTimeout = 10s;
  auto srv = netio::HTTPServer::Listen(
      "127.0.0.1:0", [this](const task::Context& ctx, const netio::Request& r) { return handle(ctx, r); }, so);
  if (!srv) {
    logf(fmt::format("remote relay: {}", srv.error().message()));
    return;
  }
  base_ = "ws://" + (*srv)->Address() + "/relay?token=" + token_;
  server_ = std::move(*srv);
}

errors::Expected<std::string> ViewerRelay::DialURL(std::string_view address) {
  auto addr = netaddr::Addr::Parse(address);
  if (!addr) return errors::Fail("not an address: {}", address);
  std::call_once(once_, [this] { start(); });
  if (base_.empty()) return errors::Fail("the app couldn't open its connection for remote control");
  return base_ + "&to=" + escape(address);
}

netio::Response ViewerRelay::handle(const task::Context&, const netio::Request& req) {
  if (req.Path() != "/relay") return peergate::PlainAnswer(404, "404 page not found");
  if (req.method != "GET") return peergate::PlainAnswer(405, "method not allowed");
  if (!netio::SameToken(netio::QueryValue(req.target, "token"), token_)) return peergate::PlainAnswer(403, "bad token");
  auto addr = netaddr::Addr::Parse(netio::QueryValue(req.target, "to"));
  if (!addr) return peergate::PlainAnswer(400, "bad address");
  std::string ip = addr->String();
  std::string hostPort = addr->Is6() ? "[" + ip + "]:0" : ip + ":0";
  if (!opts_.known || !opts_.known(hostPort)) return peergate::PlainAnswer(403, "not a machine in this network");
  netio::WSAcceptOptions ao;
  ao.readBufferBytes = 4096;
  ao.writeBufferBytes = 65536;
  ao.readLimit = kViewerReadLimit;
  std::string host = addr->Is6() ? "[" + ip + "]" : ip;
  return netio::AcceptWebSocket(req, ao, [this, host](const task::Context& ctx, std::unique_ptr<netio::WebSocket> v) {
    relay(ctx, std::move(v), host);
  });
}

void ViewerRelay::relay(const task::Context& ctx, std::unique_ptr<netio::WebSocket> viewer, const std::string& host) {
  netio::WSDialOptions d;
  d.origin = opts_.origin;
  d.readLimit = kRemoteReadLimit;
  d.handshakeTimeout = opts_.dialTimeout;
  std::string url = fmt::format("ws://{}:{}/remote/v0/connect", host, opts_.remotePort);
  auto remote = netio::DialWebSocket(ctx, url, d);
  if (!remote) {
    logf(fmt::format("remote relay: {}", remote.error().message()));
    nlohmann::json closed{{"t", "closed"}, {"reason", "unreachable"}, {"message", RelayDialFailure(remote.error())}};
    auto w = task::WithTimeout(ctx, opts_.closedTimeout);
    if (viewer->WriteText(w.ctx, closed.dump())) viewer->CloseGracefully(w.ctx);
    viewer->Close();
    return;
  }
  netio::WebSocket& r = **remote;
  netio::WebSocket& v = *viewer;
  // The first pump to stop closes the remote side, then the viewer's; that
  // ends the other pump's read.
  std::once_flag closing;
  auto closeBoth = [&] {
    std::call_once(closing, [&] {
      auto w = task::WithTimeout(ctx, 2s);
      r.CloseGracefully(w.ctx);
      v.CloseGracefully(w.ctx);
    });
  };
  task::Group toViewer;
  toViewer.Go([&](const task::Context&) {
    pump(ctx, r, v, opts_.writeTimeout);
    closeBoth();
  });
  pump(ctx, v, r, opts_.writeTimeout);
  closeBoth();
  toViewer.Stop();
}

}  // namespace qm::desktop
