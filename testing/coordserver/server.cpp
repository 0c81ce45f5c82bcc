// Lifecycle and switches of the test coordination server.
#include "testing/coordserver/server.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/disco/key.h"
#include "internal/wgkey/wgkey.h"
#include "testing/coordserver/impl.h"

namespace qm::coordtest {

using netio::Request;
using netio::Response;

Response errorResponse(int status, std::string_view msg) {
  Response r(status);
  nlohmann::json j = {{"error", std::string(msg)}};
  r.body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.Set("Content-Type", "application/json");
  return r;
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string Server::Impl::baseURL(const Request& req) const {
  std::string_view host = req.Get("Host");
  if (host.empty()) host = req.localAddr;
  return "http://" + std::string(host);
}

Response Server::Impl::handle(const task::Context& ctx, const Request& req) {
  auto seg = splitPath(req.Path());
  if (!seg.empty() && seg[0] == "test") return handleTest(ctx, req);
  if (!seg.empty() && seg[0] == "dashboard") return handleDashboard(ctx, req);
  return handleProtocol(ctx, req);
}

errors::Expected<void> Server::Impl::listen() {
  std::weak_ptr<Impl> weak = weak_from_this();
  netio::ServerOptions so;
  so.logf = opts.logf;
  auto s = netio::HTTPServer::Listen(
      address.empty() ? opts.listen : address,
      [weak](const task::Context& ctx, const Request& req) {
        auto self = weak.lock();
        if (!self) return Response(503);
        return self->handle(ctx, req);
      },
      so);
  if (!s) return std::unexpected(s.error());
  std::lock_guard lock(lifeMu);
  address = (*s)->Address();
  http = std::move(*s);
  return {};
}

void Server::Impl::suspend(std::chrono::milliseconds downFor) {
  std::unique_ptr<netio::HTTPServer> old;
  {
    std::lock_guard lock(lifeMu);
    old = std::move(http);
  }
  if (old) old->Close();
  if (downFor.count() <= 0) return;
  group->Go([weak = weak_from_this(), downFor](const task::Context& ctx) {
    if (!ctx.Sleep(downFor)) return;
    if (auto self = weak.lock()) {
      if (auto r = self->listen(); !r) self->opts.logf("coordserver: listen again: {}", r.error());
    }
  });
}

namespace {

// Bodies of the switch routes.
struct keyBody {
  std::string key;
  bool pending = false;
  std::string user;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("key", &keyBody::key), jsonx::Field("pending", &keyBody::pending),
                           jsonx::Field("user", &keyBody::user, jsonx::OmitEmpty));
  }
};
struct pendingBody {
  bool pending = false;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("pending", &pendingBody::pending)); }
};
struct featuresBody {
  std::vector<std::string> features;
  std::string node;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("features", &featuresBody::features), jsonx::Field("node", &featuresBody::node));
  }
};
struct lanPeersBody {
  std::vector<std::string> peers;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("peers", &lanPeersBody::peers)); }
};
struct stunBody {
  std::vector<std::string> servers;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("servers", &stunBody::servers)); }
};
struct failBody {
  int status = 500;
  int count = -1;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("status", &failBody::status), jsonx::Field("count", &failBody::count));
  }
};
struct onBody {
  bool on = false;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("on", &onBody::on)); }
};
struct closeBody {
  double seconds = 0;  // 0: close for good
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("seconds", &closeBody::seconds)); }
};
struct machinesBody {
  std::size_t count = 0;
  std::string prefix = "machine";
  std::string endpointFrom;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("count", &machinesBody::count), jsonx::Field("prefix", &machinesBody::prefix),
                           jsonx::Field("endpointFrom", &machinesBody::endpointFrom));
  }
};
struct idsBody {
  std::vector<std::string> ids;
  static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("ids", &idsBody::ids)); }
};
struct nodeView {
  client::Peer peer;
  bool removed = false;
  bool keyExpired = false;
  bool loggedOut = false;
  std::uint64_t polls = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("peer", &nodeView::peer), jsonx::Field("removed", &nodeView::removed),
                           jsonx::Field("keyExpired", &nodeView::keyExpired),
                           jsonx::Field("loggedOut", &nodeView::loggedOut), jsonx::Field("polls", &nodeView::polls));
  }
};
struct loginView {
  std::string id;
  std::string hostname;
  bool approved = false;
  bool expired = false;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("id", &loginView::id), jsonx::Field("hostname", &loginView::hostname),
                           jsonx::Field("approved", &loginView::approved), jsonx::Field("expired", &loginView::expired));
  }
};
struct statsView {
  std::uint64_t registrations = 0, mapsServed = 0, heldPolls = 0, loginWaits = 0, logouts = 0, version = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("registrations", &statsView::registrations),
                           jsonx::Field("mapsServed", &statsView::mapsServed),
                           jsonx::Field("heldPolls", &statsView::heldPolls),
                           jsonx::Field("loginWaits", &statsView::loginWaits),
                           jsonx::Field("logouts", &statsView::logouts), jsonx::Field("version", &statsView::version));
  }
};
struct okBody {
  static constexpr auto jsonFields() { return std::tuple<>(); }
};

template <class T>
errors::Expected<T> decodeBody(const Request& req) {
  T v{};
  if (req.body.empty()) return v;
  if (auto r = jsonx::Unmarshal(req.body, v); !r) return std::unexpected(r.error());
  return v;
}

// Decodes the body as T and hands it to f; 400 for a body that does not decode.
template <class T, class F>
Response withBody(const Request& req, F f) {
  auto b = decodeBody<T>(req);
  if (!b) return errorResponse(400, b.error().message());
  f(*b);
  return jsonResponse(200, okBody{});
}

Response fromResult(const errors::Expected<void>& r) {
  if (!r) return errorResponse(404, r.error().message());
  return jsonResponse(200, okBody{});
}

}  // namespace

// Switch routes, for scripts in other processes:
//   POST /test/authkeys {"key", "pending", "user"} → {"key"}
//   POST /test/machines {"count", "prefix", "endpointFrom"} → {"ids"}
//     (endpointFrom "addr:port": the machines' endpoints, one port each from it)
//   POST /test/nodes/<id>/remove | /expire
//   POST /test/nodes/<id>/pending {"pending"}
//   POST /test/nodes/<id>/lanpeers {"peers"}        (mesh addresses, as given)
//   POST /test/nodes/<id>/offline
//   POST /test/features {"features", "node"}
//   POST /test/dns <DNS settings or null>
//   POST /test/services [<service>...]
//   POST /test/apps [{"id", "name", "domains", "connectors"}...]
//   POST /test/filter <packet filter or null>
//   POST /test/flowlogs {"on"}
//   POST /test/relay {"url", "ticket"} or null
//   POST /test/stun {"servers"}
//   POST /test/fail {"status", "count"}            (count -1: until count 0)
//   POST /test/stall {"on"}
//   POST /test/close {"seconds"}                   (0: for good)
//   POST /test/logins/<id>/approve | /expire
//   GET  /test/nodes, /test/logins, /test/stats
Response Server::Impl::handleTest(const task::Context&, const Request& req) {
  auto seg = splitPath(req.Path());
  auto bad = [](const errors::Error& e) { return errorResponse(400, e.message()); };
  Server facade(shared_from_this(), false);
  std::string what;
  for (std::size_t i = 1; i < seg.size(); ++i) what += (i > 1 ? "/" : "") + std::string(seg[i]);

  if (req.method == "GET") {
    if (what == "nodes") {
      std::vector<nodeView> out;
      for (const auto& n : facade.Nodes()) out.push_back({n.peer, n.removed, n.keyExpired, n.loggedOut, n.polls});
      return jsonResponse(200, out);
    }
    if (what == "logins") {
      std::vector<loginView> out;
      for (const auto& l : facade.Logins()) out.push_back({l.id, l.hostname, l.approved, l.expired});
      return jsonResponse(200, out);
    }
    if (what == "stats") {
      Stats s = facade.stats();
      return jsonResponse(200, statsView{s.registrations, s.mapsServed, s.heldPolls, s.loginWaits, s.logouts,
                                         s.version});
    }
    return errorResponse(404, "not found");
  }
  if (req.method != "POST") return errorResponse(405, "method not allowed");

  if (what == "authkeys") {
    auto b = decodeBody<keyBody>(req);
    if (!b) return bad(b.error());
    return jsonResponse(200, keyBody{facade.AddAuthKey(b->key, b->pending, b->user), b->pending, b->user});
  }
  if (what == "machines") {
    auto b = decodeBody<machinesBody>(req);
    if (!b) return bad(b.error());
    if (b->count > 100000) return errorResponse(400, "at most 100000 machines at once");
    std::optional<netaddr::AddrPort> from;
    if (!b->endpointFrom.empty()) {
      auto ap = netaddr::AddrPort::Parse(b->endpointFrom);
      if (!ap) return bad(ap.error());
      if (ap->port() + b->count > 65536) return errorResponse(400, "endpointFrom: not enough ports above it");
      from = *ap;
    }
    return jsonResponse(200, idsBody{facade.AddMachines(b->count, b->prefix, from)});
  }
  if (seg.size() == 4 && seg[1] == "nodes") {
    std::string id(seg[2]);
    if (seg[3] == "remove") return fromResult(facade.RemoveNode(id));
    if (seg[3] == "expire") return fromResult(facade.ExpireKey(id));
    if (seg[3] == "offline") return fromResult(facade.SetOffline(id));
    if (seg[3] == "pending") {
      auto b = decodeBody<pendingBody>(req);
      if (!b) return bad(b.error());
      return fromResult(facade.SetPending(id, b->pending));
    }
    if (seg[3] == "lanpeers") {
      if (!facade.Node(id)) return errorResponse(404, "no such node");
      return withBody<lanPeersBody>(req, [&](lanPeersBody& b) { facade.Feature().SetLANPeers(id, b.peers); });
    }
  }
  if (seg.size() == 4 && seg[1] == "logins") {
    std::string id(seg[2]);
    if (seg[3] == "approve") return fromResult(facade.ApproveLogin(id));
    if (seg[3] == "expire") return fromResult(facade.ExpireLogin(id));
  }
  if (what == "features") {
    return withBody<featuresBody>(req, [&](featuresBody& b) { facade.SetFeatures(b.features, b.node); });
  }
  if (what == "dns") {
    return withBody<std::optional<client::DNSInfo>>(req, [&](auto& b) { facade.SetDNS(b); });
  }
  if (what == "services") {
    return withBody<std::vector<client::ServiceInfo>>(req, [&](auto& b) { facade.SetServices(b); });
  }
  if (what == "apps") {
    return withBody<std::vector<AppSpec>>(req, [&](auto& b) { facade.SetApps(b); });
  }
  if (what == "filter") {
    return withBody<std::optional<client::PacketFilter>>(req, [&](auto& b) { facade.SetFilter(b); });
  }
  if (what == "flowlogs") return withBody<onBody>(req, [&](onBody& b) { facade.SetFlowLogs(b.on); });
  if (what == "relay") {
    return withBody<std::optional<client::relayInfo>>(req, [&](auto& b) { facade.SetRelay(b); });
  }
  if (what == "stun") return withBody<stunBody>(req, [&](stunBody& b) { facade.SetSTUN(b.servers); });
  if (what == "fail") return withBody<failBody>(req, [&](failBody& b) { facade.Fail(b.status, b.count); });
  if (what == "stall") return withBody<onBody>(req, [&](onBody& b) { facade.Stall(b.on); });
  if (what == "close") {
    auto b = decodeBody<closeBody>(req);
    if (!b) return bad(b.error());
    // The answer must go out before the listener closes: close from a task.
    auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(b->seconds * 1000));
    group->Go([weak = weak_from_this(), ms](const task::Context& ctx) {
      if (!ctx.Sleep(std::chrono::milliseconds(50))) return;
      auto self = weak.lock();
      if (!self) return;
      if (ms.count() > 0) {
        self->suspend(ms);
        return;
      }
      self->suspend(std::chrono::milliseconds(0));
      std::lock_guard lock(self->lifeMu);
      self->closed = true;
      self->closedCv.notify_all();
    });
    return jsonResponse(200, okBody{});
  }
  return errorResponse(404, "not found");
}

std::vector<std::string> Server::AddMachines(std::size_t count, const std::string& prefix,
                                             std::optional<netaddr::AddrPort> endpointFrom) {
  // Keys are made before the lock: thousands of them take a while.
  std::vector<std::pair<std::string, std::string>> keys;  // node key, disco key
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto k = wgkey::Generate();
    auto d = disco::GenerateKey();
    if (!k || !d) break;
    keys.emplace_back(k->publicKey.Base64(), d->Public().String());
  }
  std::vector<std::string> ids;
  std::lock_guard lock(impl_->mu);
  for (auto& [nodeKey, discoKey] : keys) {
    std::uint64_t n = impl_->nextNode++;
    std::string id = fmt::format("n{}", n);
    nodeState& ns = impl_->nodes[id];
    ns.info.peer.id = id;
    ns.info.peer.ipv4 = meshAddress(n);
    ns.info.peer.name = fmt::format("{}-{}", prefix, n);
    ns.info.peer.fqdn = ns.info.peer.name + "." + impl_->opts.domain;
    ns.info.peer.hostname = ns.info.peer.name;
    ns.info.peer.os = "linux";
    ns.info.peer.nodeKey = std::move(nodeKey);
    ns.info.peer.discoKey = std::move(discoKey);
    if (endpointFrom) {
      auto port = static_cast<std::uint16_t>(endpointFrom->port() + ids.size());
      ns.info.peer.endpoints = {netaddr::AddrPort(endpointFrom->addr(), port).String()};
    }
    ns.info.peer.online = true;
    ns.info.peer.lastSeen = clock::Time::FromSys(std::chrono::system_clock::now());
    ns.info.token = randomHex(32);
    impl_->tokens[ns.info.token] = id;
    impl_->stats.registrations++;
    ids.push_back(std::move(id));
  }
  impl_->bumpLocked();
  return ids;
}

void Server::EditMaps(std::function<void(client::mapResponse&)> edit) {
  std::lock_guard lock(impl_->mu);
  impl_->editMaps = std::move(edit);
  impl_->bumpLocked();
}

errors::Expected<std::unique_ptr<Server>> Server::Start(Options opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->group = std::make_unique<task::Group>(impl->opts.clock ? task::WithClock(task::Context(), *impl->opts.clock)
                                                                 : task::Context());
  for (const auto& k : impl->opts.authKeys) impl->authKeys[k] = {};
  impl->stats.version = impl->version;
  if (auto r = impl->listen(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Server>(new Server(std::move(impl), true));
}

Server::~Server() {
  if (owner_) Close();
}

std::string Server::Address() const {
  std::lock_guard lock(impl_->lifeMu);
  return impl_->address;
}

std::string Server::URL() const { return "http://" + Address(); }

std::string Server::AddAuthKey(std::string key, bool pending, std::string user) {
  if (key.empty()) key = "key-" + randomHex(12);
  std::lock_guard lock(impl_->mu);
  impl_->authKeys[key] = authKey{pending, std::move(user)};
  return key;
}

namespace {
template <class F>
errors::Expected<void> withNode(Server::Impl& m, const std::string& id, F f) {
  std::lock_guard lock(m.mu);
  auto it = m.nodes.find(id);
  if (it == m.nodes.end()) return errors::Fail("no node {}", id);
  f(it->second);
  m.bumpLocked();
  return {};
}
}  // namespace

// Replaces one map setting and moves the version.
template <class T>
void setAndBump(Server::Impl& m, T& slot, T value) {
  std::lock_guard lock(m.mu);
  slot = std::move(value);
  m.bumpLocked();
}

errors::Expected<void> Server::RemoveNode(const std::string& id) {
  return withNode(*impl_, id, [](nodeState& n) { n.info.removed = true; });
}

errors::Expected<void> Server::ExpireKey(const std::string& id) {
  return withNode(*impl_, id, [](nodeState& n) {
    n.info.keyExpired = true;
    n.info.peer.keyExpiry = clock::Time::FromSys(std::chrono::system_clock::now());
  });
}

errors::Expected<void> Server::SetOffline(const std::string& id) {
  return withNode(*impl_, id, [](nodeState& n) { n.info.peer.online = false; });
}

errors::Expected<void> Server::SetPending(const std::string& id, bool pending) {
  return withNode(*impl_, id, [pending](nodeState& n) { n.info.peer.pending = pending; });
}

void Server::SetFeatures(std::vector<std::string> features, const std::string& nodeID) {
  std::lock_guard lock(impl_->mu);
  if (nodeID.empty()) impl_->features = std::move(features);
  else impl_->nodes[nodeID].features = std::move(features);
  impl_->bumpLocked();
}

void Server::SetDNS(std::optional<client::DNSInfo> dns) { setAndBump(*impl_, impl_->dns, std::move(dns)); }
void Server::SetServices(std::vector<client::ServiceInfo> services) {
  setAndBump(*impl_, impl_->services, std::move(services));
}

void Server::SetApps(std::vector<AppSpec> apps) { setAndBump(*impl_, impl_->apps, std::move(apps)); }

void Server::SetFilter(std::optional<client::PacketFilter> filter) { setAndBump(*impl_, impl_->filter, std::move(filter)); }

void Server::SetFlowLogs(bool on) { setAndBump(*impl_, impl_->flowLogs, on); }

void Server::SetRelay(std::optional<client::relayInfo> relay) { setAndBump(*impl_, impl_->relay, std::move(relay)); }

void Server::SetSTUN(std::vector<std::string> servers) { setAndBump(*impl_, impl_->stun, std::move(servers)); }

void Server::Fail(int status, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->failStatus = status;
  impl_->failCount = count;
}

void Server::Stall(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stalled = on;
  impl_->cv.notify_all();
}

void Server::Suspend(std::chrono::milliseconds downFor) { impl_->suspend(downFor); }

errors::Expected<void> Server::Resume() { return impl_->listen(); }

errors::Expected<void> Server::ApproveLogin(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->logins.find(id);
  if (it == impl_->logins.end()) return errors::Fail("no login {}", id);
  it->second.info.approved = true;
  impl_->cv.notify_all();
  return {};
}

errors::Expected<void> Server::ExpireLogin(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->logins.find(id);
  if (it == impl_->logins.end()) return errors::Fail("no login {}", id);
  it->second.info.expired = true;
  impl_->cv.notify_all();
  return {};
}

std::vector<LoginInfo> Server::Logins() const {
  std::lock_guard lock(impl_->mu);
  std::vector<LoginInfo> out;
  for (const auto& [_, l] : impl_->logins) out.push_back(l.info);
  return out;
}

std::vector<NodeInfo> Server::Nodes() const {
  std::lock_guard lock(impl_->mu);
  std::vector<NodeInfo> out;
  for (const auto& [_, n] : impl_->nodes) out.push_back(n.info);
  return out;
}

std::optional<NodeInfo> Server::Node(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(id);
  if (it == impl_->nodes.end()) return std::nullopt;
  return it->second.info;
}

Stats Server::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stats;
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->lifeMu);
  return impl_->http ? impl_->http->Connections() : 0;
}

bool Server::WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->stats); });
}

void Server::Close() {
  impl_->group->Stop();
  impl_->suspend(std::chrono::milliseconds(0));
  std::lock_guard lock(impl_->lifeMu);
  impl_->closed = true;
  impl_->closedCv.notify_all();
}

bool Server::Closed() const {
  std::lock_guard lock(impl_->lifeMu);
  return impl_->closed;
}

void Server::WaitClosed() const {
  std::unique_lock lock(impl_->lifeMu);
  impl_->closedCv.wait(lock, [&] { return impl_->closed; });
}

}  // namespace qm::coordtest
