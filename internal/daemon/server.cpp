#include "internal/daemon/server.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "internal/daemon/feature.h"
#include "internal/daemon/signing.h"
#include "internal/daemon/tokens.h"
#include "internal/sockowner/sockowner.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netio/query.h"
#include "internal/version/version.h"

namespace qm::daemon {

bool localHost(std::string_view host) {
  std::string_view name = host;
  bool split = false;
  if (!host.empty() && host.front() == '[') {
    // "[address]:port"
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string_view::npos) {
      name = host.substr(1, close - 1);
      split = true;
    }
  } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    // "host:port" (a bare IPv6 address has more than one colon)
    name = host.substr(0, colon);
    split = true;
  }
  if (split) return name == "127.0.0.1" || name == "localhost" || name == "::1";
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

AppCheck PlatformAppCheck() {
  return {[](std::string_view, std::string_view) -> errors::Expected<std::string> {
            return errors::Fail(
                "answering agent requests in the app isn't available on a Mac yet: answer them in the dashboard");
          },
          [](std::string_view) { return false; }};
}

LocalAPI::LocalAPI(Service& svc, std::string token, std::string rootToken, logger::Logf logf, AppCheck app,
                   std::vector<RouteGroup> features, LockdownControl* lockdown, CallLimits limits)
    : svc_(svc),
      token_(std::move(token)),
      rootToken_(std::move(rootToken)),
      logf_(std::move(logf)),
      app_(std::move(app)),
      lockdown_(lockdown),
      limits_(limits) {
  if (features.empty()) {
    // The service's own routes with serving through serve.json, device
    // signing through the control client, and every other feature absent.
    features = ServiceRoutes(svc);
    features.push_back([&svc](Routes& r) { ServeRoutes(r, StateDirServe(svc)); });
    features.push_back([&svc](Routes& r) { ClientDeviceSigningRoutes(r, svc); });
    features.push_back(AbsentRoutes);
  }
  for (const auto& add : features) add(routes_);
}

namespace {

// 404 and 405: plain text.
netio::Response notRouted(const Routes::Match& m) {
  netio::Response r(m.allow.empty() ? 404 : 405);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  if (m.allow.empty()) {
    r.body = "404 page not found\n";
  } else {
    r.Set("Allow", m.allow);
    r.body = "Method Not Allowed\n";
  }
  return r;
}

// A browser origin in any Origin header.
bool fromBrowser(const netio::Request& req) {
  return std::ranges::any_of(req.headers, [](const netio::Header& h) {
    return !h.value.empty() && h.name.size() == 6 && strncasecmp(h.name.c_str(), "Origin", 6) == 0;
  });
}

}  // namespace

netio::Admission LocalAPI::Admit(const netio::Request& head) const {
  netio::Admission a;
  a.passOversize = true;  // the route answers a body over its limit
  if (fromBrowser(head) || !localHost(head.Get("Host"))) {
    a.refuse = errorJSON(403, "forbidden");
    return a;
  }
  if (!tokenEqual(head.Get(kTokenHeader), token_)) {
    a.refuse = errorJSON(401, "missing or wrong X-Corvale-Token");
    return a;
  }
  auto m = routes_.Find(head.method, head.Path());
  if (m.route == nullptr) {
    a.refuse = notRouted(m);
    return a;
  }
  switch (m.route->gate) {
    case Gate::kRoot:
      if (!isRoot(head)) a.refuse = errorJSON(403, m.route->gateText);
      break;
    case Gate::kApp:
      if (auto refused = fromApp(head)) a.refuse = errorJSON(403, refused->message());
      break;
    case Gate::kOwner:
      if (!rootOrOwner(head)) a.refuse = errorJSON(403, m.route->gateText);
      break;
    case Gate::kToken:
    case Gate::kGuard:
      break;
  }
  a.bodyLimit = m.route->bodyLimit;
  return a;
}

netio::Response LocalAPI::Handle(const task::Context& ctx, const netio::Request& req) const {
  auto admitted = Admit(req);
  if (admitted.refuse) return *admitted.refuse;
  return Dispatch(ctx, req);
}

std::optional<std::string> LocalAPI::takeCall(std::int64_t user, bool waits) const {
  task::MutexLock lock(loadMu_);
  load& l = load_[user];
  std::size_t& mine = waits ? l.waiting : l.other;
  const std::size_t share = waits ? limits_.waitingPerUser : limits_.shortPerUser;
  std::optional<std::string> refused;
  if (mine >= share) {
    refused = fmt::format("too many {} at once from this user (at most {}): try again when some have finished",
                          waits ? "waiting calls" : "calls", share);
  } else if (othersBusy_ >= limits_.allUsers) {
    refused = "the service is busy with other users' calls: try again shortly";
  }
  if (refused) {
    if (l.waiting == 0 && l.other == 0) load_.erase(user);
    return refused;
  }
  mine++;
  othersBusy_++;
  return std::nullopt;
}

void LocalAPI::endCall(std::int64_t user, bool waits) const {
  task::MutexLock lock(loadMu_);
  auto it = load_.find(user);
  if (it == load_.end()) return;
  (waits ? it->second.waiting : it->second.other)--;
  othersBusy_--;
  if (it->second.waiting == 0 && it->second.other == 0) load_.erase(it);
}

namespace {

// A caller's place among the calls in progress, given back when the call
// ends: when its handler returns, or when its deferred answer is given.
class callPlace {
 public:
  explicit callPlace(std::function<void()> end) : end_(std::move(end)) {}
  callPlace(const callPlace&) = delete;
  callPlace& operator=(const callPlace&) = delete;
  ~callPlace() { Release(); }
  void Release() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }

 private:
  std::function<void()> end_;
};

// The server's handle of a deferred answer, which gives the call's place
// back when the answer is given (or the handle dropped).
class countedLater final : public netio::Later {
 public:
  countedLater(std::shared_ptr<netio::Later> inner, std::shared_ptr<callPlace> place)
      : inner_(std::move(inner)), place_(std::move(place)) {}
  ~countedLater() override { place_->Release(); }
  const task::Context& ctx() const override { return inner_->ctx(); }
  void Answer(netio::Response resp) override {
    place_->Release();
    inner_->Answer(std::move(resp));
  }

 private:
  std::shared_ptr<netio::Later> inner_;
  std::shared_ptr<callPlace> place_;
};

}  // namespace

netio::Response LocalAPI::Dispatch(const task::Context& ctx, const netio::Request& req) const {
  return netio::Settle(ctx, Respond(ctx, req));
}

netio::Response LocalAPI::Respond(const task::Context& ctx, const netio::Request& req) const {
  auto m = routes_.Find(req.method, req.Path());
  if (m.route == nullptr) return notRouted(m);
  // Root's calls are not counted; everyone else's against their user.
  std::optional<std::int64_t> counted;
  const bool waits = m.route->waits || !netio::QueryValue(req.target, "wait").empty();
  if (!isRoot(req)) {
    auto uid = callerUID(req);
    if (!uid || *uid != 0) {
      std::int64_t user = uid ? static_cast<std::int64_t>(*uid) : kUnknownUser;
      if (auto refused = takeCall(user, waits)) return errorJSON(503, *refused);
      counted = user;
    }
  }
  auto place = std::make_shared<callPlace>([this, counted, waits] {
    if (counted) endCall(*counted, waits);
  });
  if (m.route->gate == Gate::kGuard) {
    if (auto refused = lockdownGuard(req, m.route->gateText)) return *refused;
  }
  Call call{ctx, req, std::move(m.id), m.route->bodyLimit, *this};
  auto resp = m.route->handle(call);
  if (resp.later) {
    resp.later = [start = std::move(resp.later), place](std::shared_ptr<netio::Later> later) {
      start(std::make_shared<countedLater>(std::move(later), place));
    };
  }
  return resp;
}

bool LocalAPI::isRoot(const netio::Request& req) const {
  if (rootToken_.empty()) return false;
  return tokenEqual(req.Get(kRootTokenHeader), rootToken_);
}

std::optional<uid_t> LocalAPI::callerUID(const netio::Request& req) const {
  if (!app_.callerUID || req.remoteAddr.empty() || req.localAddr.empty()) return std::nullopt;
  auto uid = app_.callerUID(req.remoteAddr, req.localAddr);
  if (!uid) {
    logf_("local API: who's calling from {}: {}", req.remoteAddr, uid.error());
    return std::nullopt;
  }
  return *uid;
}

bool LocalAPI::rootOrOwner(const netio::Request& req) const {
  if (isRoot(req)) return true;
  auto uid = callerUID(req);
  if (!uid) return false;
  if (*uid == 0) return true;
  auto owner = svc_.Owner();
  return owner && *owner == *uid;
}

std::optional<errors::Error> LocalAPI::fromApp(const netio::Request& req) const {
  const errors::Error refused = errors::Errorf("Only the Quillmere app can do this.");
  if (req.remoteAddr.empty() || req.localAddr.empty()) return refused;
  if (app_.byUser) {
    if (rootOrOwner(req)) return std::nullopt;
    auto uid = callerUID(req);
    logf_("local API: refused {} from {} (only root and the node's owner may)", req.Path(),
          uid ? sockowner::UserText(*uid) : std::string("an unknown user"));
    return refused;
  }
  auto exe = app_.callerExe ? app_.callerExe(req.remoteAddr, req.localAddr)
                            : errors::Expected<std::string>(errors::Fail("no way to find the caller"));
  if (!exe) {
    logf_("local API: who's calling from {}: {}", req.remoteAddr, exe.error());
    return refused;
  }
  if (app_.installedApp && app_.installedApp(*exe)) return std::nullopt;
  logf_("local API: refused {} from {} (only the app may)", req.Path(), *exe);
  return refused;
}

std::optional<netio::Response> LocalAPI::lockdownGuard(const netio::Request& req, std::string_view action) const {
  if (lockdown_ == nullptr || lockdown_->LockdownState() == lockdown::Mode::off || isRoot(req)) return std::nullopt;
  return errorJSON(403, fmt::format("this server is locked down, so {} would cut it off: run it with sudo, or turn "
                                    "lockdown off first (`sudo {} lockdown off`)",
                                    action, version::kProgramName));
}

std::string addressTaken(std::string_view address, const std::string& procRoot) {
  std::optional<sockowner::Process> holder;
  if (auto ep = sockowner::ParseEndpoint(address)) {
    if (auto sock = sockowner::Receiver(sockowner::Proto::kTCP, *ep); sock && *sock) {
      holder = sockowner::Holder((**sock).inode, procRoot);
    }
  }
  if (!holder) return fmt::format("{} is in use by another program", address);
  std::string self;
  std::ifstream(procRoot + "/self/comm") >> self;
  if (!self.empty() && holder->name == self) {
    return fmt::format("another corvale daemon is running (process {} holds {})", holder->pid, address);
  }
  return fmt::format("{} is in use by process {} ({}, {})", address, holder->pid, holder->name,
                     sockowner::UserText(holder->uid));
}

errors::Expected<void> Serve(const task::Context& ctx, Service& svc, ServeOptions opts) {
  if (!opts.writeToken) opts.writeToken = writeToken;
  if (!opts.writeRootToken) opts.writeRootToken = writeRootToken;
  // The listener comes first: until it is bound, nothing of another
  // service that may hold the address is touched.
  LocalAPI api(svc, NewToken(), NewToken(), opts.logf, opts.app, std::move(opts.features), opts.lockdown, opts.limits);
  netio::ServerOptions so;
  so.readHeaderTimeout = opts.headerTimeout;
  so.readBodyTimeout = opts.bodyTimeout;
  so.idleTimeout = opts.idleTimeout;
  so.maxConnections = opts.maxConnections;
  so.onHead = [&api](const netio::Request& head) { return api.Admit(head); };
  so.logf = opts.logf;
  auto server = netio::HTTPServer::Listen(
      opts.listen, [&api](const task::Context& c, const netio::Request& r) { return api.Respond(c, r); }, so);
  if (!server) {
    if (server.error().Errno() == EADDRINUSE) {
      return errors::Fail(errors::Wrapf(server.error(), "the local API can't listen: {}", addressTaken(opts.listen)));
    }
    return std::unexpected(server.error());
  }
  if (opts.onBound) opts.onBound();

  // No one holds a token before its file is written: the root token is
  // settled first, while no request can pass the access check.
  const std::string rootPath = RootTokenPath(opts.tokenFile);
  bool haveRoot = static_cast<bool>(opts.writeRootToken(rootPath, api.rootToken()));
  if (!haveRoot) api.forgetRootToken();
  auto removeFiles = [&] {
    if (haveRoot) unlink(rootPath.c_str());
    unlink(opts.tokenFile.c_str());
  };
  if (auto r = opts.writeToken(opts.tokenFile, api.token()); !r) {
    (*server)->Close();
    if (haveRoot) unlink(rootPath.c_str());
    return r;
  }
  if (opts.onListening) opts.onListening((*server)->Address());
  auto served = (*server)->Wait(ctx);
  (*server)->Shutdown(std::chrono::seconds(2));
  removeFiles();
  return served;
}

}  // namespace qm::daemon
