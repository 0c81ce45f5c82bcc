// The service's local API: plain HTTP on a loopback address. Every request
// passes the access check (no browser origin, a loopback host name, the
// access token) and its route's gate (declared in the route table: the root
// token, the app, the lockdown guard) before the route's handler; all but
// the guard are checked as soon as the request's head is in, before any of
// its body is read, and a refused caller is disconnected. Tokens are new at
// every start and reach local programs through the token files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>
#include <string_view>
#include <vector>

#include "internal/daemon/localapi/api.h"
#include "internal/daemon/routes.h"
#include "internal/daemon/service.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"
#include "internal/task/mutex.h"

namespace qm::daemon {

// True for the loopback host names the API answers: "127.0.0.1",
// "localhost" and "::1", with or without a port (exact, no case folding).
bool localHost(std::string_view host);

// How the API recognises the desktop app at the other end of a connection.
struct AppCheck {
  // The executable of the process that owns the other end of the
  // connection (remote and local "address:port").
  std::function<errors::Expected<std::string>(std::string_view remote, std::string_view local)> callerExe;
  // Whether that executable is the installed desktop app.
  std::function<bool(std::string_view exe)> installedApp;
  // The user who made the other end of the connection; none: unknown.
  std::function<errors::Expected<uid_t>(std::string_view remote, std::string_view local)> callerUID;
  // The platform cannot tell one program of a user from another: what the
  // app may do is open to the users who may act for the node's owner (root
  // and the owner, by callerUID), and callerExe is not asked.
  bool byUser = false;
};
// The platform's check: no caller is ever recognised, so every request that
// needs the app is refused.
AppCheck PlatformAppCheck();
// The Linux form: the caller's user, from the kernel's record of the
// caller's socket; the app's actions are root's and the node's owner's.
AppCheck LinuxAppCheck();

// How many calls the local API runs at once for users other than root
// (root, by its user or the root token, is never held back by them). A call
// waits (a long poll: any request with a "wait" parameter, or a route that
// waits for work, such as an agent job) or is short; each user has a share
// of each kind, so one user's long polls hold back neither another user nor
// that user's own short calls, and all users together leave room on the
// server's connections for root.
struct CallLimits {
  std::size_t waitingPerUser = 16;
  std::size_t shortPerUser = 16;
  std::size_t allUsers = 192;
};

// The access check in front of the route table.
class LocalAPI {
 public:
  // rootToken empty: the service has no root token, and administrator
  // actions are refused. features: what puts routes on the table (empty:
  // the service's own routes, every feature absent). lockdown: what the guard asks (none: never locked
  // down).
  LocalAPI(Service& svc, std::string token, std::string rootToken, logger::Logf logf, AppCheck app,
           std::vector<RouteGroup> features = {}, LockdownControl* lockdown = nullptr, CallLimits limits = {});
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // The checks that need only the request's head: the access check, the
  // route, and the route's gate but the guard. Refuses, or admits with the
  // route's body limit. Quick: the HTTP server calls it on its I/O thread.
  netio::Admission Admit(const netio::Request& head) const;
  // The whole request: Admit, then Dispatch.
  netio::Response Handle(const task::Context& ctx, const netio::Request& req) const;
  // An admitted request: the caller's share of calls, the guard, then the
  // route's handler. Over its share a caller is answered 503. A route that
  // answers later (netio::Response::Deferred) is waited for here.
  netio::Response Dispatch(const task::Context& ctx, const netio::Request& req) const;
  // Dispatch as the HTTP server runs it: a route's deferred answer is
  // passed on, and the call counts among the caller's until it is given.
  netio::Response Respond(const task::Context& ctx, const netio::Request& req) const;

  // The caller proved root with the root token.
  bool isRoot(const netio::Request& req) const;
  // The local user at the other end of the connection, when it can be told.
  std::optional<uid_t> callerUID(const netio::Request& req) const;
  // Whether the caller is root (by the root token or its user) or the
  // node's owner.
  bool rootOrOwner(const netio::Request& req) const;
  // None when the caller is the desktop app (where the platform can only
  // tell users apart: root or the node's owner); else "Only the Quillmere
  // app can do this.".
  std::optional<errors::Error> fromApp(const netio::Request& req) const;
  // The refusal when lockdown forbids the action and the caller is not root.
  std::optional<netio::Response> lockdownGuard(const netio::Request& req, std::string_view action) const;

  const Routes& Table() const { return routes_; }
  // Forgets the root token (its file could not be written): administrator
  // actions are refused from then on. Only before any token file exists.
  void forgetRootToken() { rootToken_.clear(); }
  const std::string& token() const { return token_; }
  const std::string& rootToken() const { return rootToken_; }
  // The service's log function, for the routes' work.
  const logger::Logf& Log() const { return logf_; }

 private:
  // A user's calls in progress; a caller whose user is unknown counts as
  // one user of its own kind.
  struct load {
    std::size_t waiting = 0;
    std::size_t other = 0;
  };
  static constexpr std::int64_t kUnknownUser = -1;
  // Takes a place for the call, or gives the refusal.
  std::optional<std::string> takeCall(std::int64_t user, bool waits) const QM_EXCLUDES(loadMu_);
  void endCall(std::int64_t user, bool waits) const QM_EXCLUDES(loadMu_);

  Service& svc_;
  std::string token_;
  std::string rootToken_;
  logger::Logf logf_;
  AppCheck app_;
  LockdownControl* lockdown_;
  Routes routes_;
  CallLimits limits_;
  mutable task::Mutex loadMu_;
  mutable std::map<std::int64_t, load> load_ QM_GUARDED_BY(loadMu_);
  mutable std::size_t othersBusy_ QM_GUARDED_BY(loadMu_) = 0;
};

struct ServeOptions {
  std::string listen = std::string(kDefaultListen);
  std::string tokenFile = std::string(kDefaultTokenFile);
  logger::Logf logf;
  // The token file writers (replaceable in tests).
  std::function<errors::Expected<void>(const std::string& path, const std::string& token)> writeToken;
  std::function<errors::Expected<void>(const std::string& path, const std::string& token)> writeRootToken;
  AppCheck app = LinuxAppCheck();
  // The route groups on the table (empty: as LocalAPI has it) and the
  // lockdown state the guard reads (none: never locked down).
  std::vector<RouteGroup> features;
  LockdownControl* lockdown = nullptr;
  // Called once the listener is bound and before any token file is
  // written: a service that cannot listen (another one runs) has then
  // started nothing and touched none of the files the running one uses.
  std::function<void()> onBound;
  // Told the bound address once the server listens and the token files are
  // written.
  std::function<void(const std::string& address)> onListening;
  // The HTTP server's limits: a request's head must come within
  // headerTimeout and its body within bodyTimeout; a connection waits at
  // most idleTimeout for its next request; at most maxConnections at once,
  // of which the calls of users other than root take at most
  // limits.allUsers.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(10)};
  std::size_t maxConnections = 256;
  CallLimits limits;
};

// Listens, writes fresh token files, serves the local API until ctx ends
// (open requests get 2 s to finish) or serving fails, then removes the
// root-token file and the token file. A listen failure (with the files left
// alone; for an address in use the sentence names the process holding it
// where it can be found), a token file that cannot be written or a serving
// failure is returned; a root-token file that cannot be written leaves the
// service without administrator actions.
errors::Expected<void> Serve(const task::Context& ctx, Service& svc, ServeOptions opts);

// The sentence for a local API address that another socket holds: the
// address and, where it can be found, the process holding it; a holder that
// is this same program is another service of ours.
std::string addressTaken(std::string_view address, const std::string& procRoot = "/proc");

}  // namespace qm::daemon
