#include "internal/daemon/server.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/daemon/routes.h"
#include "internal/daemon/tokens.h"
#include "internal/jsonx/jsonx.h"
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

netio::Response errorJSON(int status, std::string_view text) {
  ErrorBody body{std::string(text)};
  netio::Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = jsonx::Marshal(body).value_or(R"({"error":""})") + "\n";
  return r;
}

LocalAPI::LocalAPI(Service& svc, std::string token, std::string rootToken, logger::Logf logf, AppCheck app)
    : svc_(svc),
      token_(std::move(token)),
      rootToken_(std::move(rootToken)),
      logf_(std::move(logf)),
      app_(std::move(app)),
      routes_(std::make_unique<Routes>(*this, svc)) {}

LocalAPI::~LocalAPI() = default;

netio::Response LocalAPI::Handle(const task::Context& ctx, const netio::Request& req) {
  if (!req.Get("Origin").empty() || !localHost(req.Get("Host"))) return errorJSON(403, "forbidden");
  if (!tokenEqual(req.Get(kTokenHeader), token_)) return errorJSON(401, "missing or wrong X-Corvale-Token");
  return routes_->Dispatch(ctx, req);
}

bool LocalAPI::isRoot(const netio::Request& req) const {
  if (rootToken_.empty()) return false;
  return tokenEqual(req.Get(kRootTokenHeader), rootToken_);
}

std::optional<errors::Error> LocalAPI::fromApp(const netio::Request& req) const {
  const errors::Error refused = errors::Errorf("Only the Quillmere app can do this.");
  if (req.remoteAddr.empty() || req.localAddr.empty()) return refused;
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
  if (svc_.LockdownState().empty() || isRoot(req)) return std::nullopt;
  return errorJSON(403, fmt::format("this server is locked down, so {} would cut it off: run it with sudo, or turn "
                                    "lockdown off first (`sudo {} lockdown off`)",
                                    action, version::kProgramName));
}

errors::Expected<void> Serve(const task::Context& ctx, Service& svc, ServeOptions opts) {
  if (!opts.writeToken) opts.writeToken = writeToken;
  if (!opts.writeRootToken) opts.writeRootToken = writeRootToken;
  const std::string token = NewToken();
  if (auto r = opts.writeToken(opts.tokenFile, token); !r) return r;
  const std::string rootPath = RootTokenPath(opts.tokenFile);
  std::string rootToken = NewToken();
  bool haveRoot = static_cast<bool>(opts.writeRootToken(rootPath, rootToken));
  if (!haveRoot) rootToken.clear();
  auto removeFiles = [&] {
    if (haveRoot) unlink(rootPath.c_str());
    unlink(opts.tokenFile.c_str());
  };

  LocalAPI api(svc, token, rootToken, opts.logf, opts.app);
  netio::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(5);
  // Routes read at most their own limit; larger bodies than any route takes
  // are refused by the server.
  so.maxBodyBytes = 4 << 20;
  so.logf = opts.logf;
  auto server = netio::HTTPServer::Listen(
      opts.listen, [&api](const task::Context& c, const netio::Request& r) { return api.Handle(c, r); }, so);
  if (!server) {
    removeFiles();
    return std::unexpected(server.error());
  }
  if (opts.onListening) opts.onListening((*server)->Address());
  ctx.Wait();
  (*server)->Shutdown(std::chrono::seconds(2));
  removeFiles();
  return {};
}

}  // namespace qm::daemon
