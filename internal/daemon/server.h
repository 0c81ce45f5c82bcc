// The service's local API: plain HTTP on a loopback address. Every request
// passes the access check (no browser origin, a loopback host name, the
// access token) before the route table; administrator actions also need the
// root token. Tokens are new at every start and reach local programs through
// the token files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/daemon/localapi/api.h"
#include "internal/daemon/service.h"
#include "internal/errors/errors.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"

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
};
// The platform's check: no caller is ever recognised, so every request that
// needs the app is refused.
AppCheck PlatformAppCheck();

// The route table behind the access check.
class LocalAPI {
 public:
  // rootToken empty: the service has no root token, and administrator
  // actions are refused.
  LocalAPI(Service& svc, std::string token, std::string rootToken, logger::Logf logf, AppCheck app);
  ~LocalAPI();
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  netio::Response Handle(const task::Context& ctx, const netio::Request& req);

  // The caller proved root with the root token.
  bool isRoot(const netio::Request& req) const;
  // None when the caller is the desktop app; else "Only the Quillmere app can
  // do this.".
  std::optional<errors::Error> fromApp(const netio::Request& req) const;
  // The refusal when lockdown forbids the action and the caller is not root.
  std::optional<netio::Response> lockdownGuard(const netio::Request& req, std::string_view action) const;

  struct Routes;

 private:
  Service& svc_;
  std::string token_;
  std::string rootToken_;
  logger::Logf logf_;
  AppCheck app_;
  std::unique_ptr<Routes> routes_;
};

struct ServeOptions {
  std::string listen = std::string(kDefaultListen);
  std::string tokenFile = std::string(kDefaultTokenFile);
  logger::Logf logf;
  // The token file writers (replaceable in tests).
  std::function<errors::Expected<void>(const std::string& path, const std::string& token)> writeToken;
  std::function<errors::Expected<void>(const std::string& path, const std::string& token)> writeRootToken;
  AppCheck app = PlatformAppCheck();
  // Told the bound address once the server listens.
  std::function<void(const std::string& address)> onListening;
};

// Writes fresh token files, serves the local API until ctx ends (open
// requests get 2 s to finish), then removes the root-token file and the token
// file. A token file that cannot be written, or a listen failure, is
// returned; a root-token file that cannot be written leaves the service
// without administrator actions.
errors::Expected<void> Serve(const task::Context& ctx, Service& svc, ServeOptions opts);

// The error answer {"error": text}.
netio::Response errorJSON(int status, std::string_view text);

}  // namespace qm::daemon
