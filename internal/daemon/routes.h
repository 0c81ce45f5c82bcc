// The local API's route table under "/localapi/v0/". Every route is added
// with its method, path, gate and body limit; the local API checks the gate
// in one place before the route's handler runs (and, but for the lockdown
// guard, before any of the body is read), and reads no more body than the
// route's limit. A path outside the table answers 404 and a known path with
// another method 405, both as plain text.
//
// The service puts its own routes on the table (the connection, the agents
// and terminal switches, this machine, administration), each feature its
// own (feature.h), and the features a service lacks have their routes from
// one list, which answer 409 "<what> isn't available on this service yet".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logger/logger.h"
#include "internal/netio/http_server.h"
#include "internal/task/context.h"

namespace qm::daemon {

class LocalAPI;

// Who may call a route, beyond the access check every request passes (no
// browser origin, a loopback host name, the access token).
enum class Gate {
  // The access check alone.
  kToken,
  // The root token too; refused 403 with the route's own sentence.
  kRoot,
  // The desktop app (fromApp); refused 403 "Only the Quillmere app can do
  // this.".
  kApp,
  // Root (the root token, or the caller's user) or the node's owner (the
  // caller's user); refused 403 with the route's own sentence.
  kOwner,
  // Lockdown must not forbid the action (lockdownGuard with the route's
  // action words); checked just before the handler.
  kGuard,
};

// One request as a route's handler sees it.
struct Call {
  const task::Context& ctx;
  const netio::Request& req;
  std::string id;           // the "{id}" segment of the path, unescaped
  std::size_t bodyLimit;    // the route's limit
  const LocalAPI& api;      // for the checks that depend on the body

  // One JSON value from a body within the limit.
  template <class T>
  errors::Expected<T> Decode() const {
    if (req.bodyTooLarge || req.body.size() > bodyLimit) return errors::Fail("http: request body too large");
    T value{};
    if (auto r = jsonx::Unmarshal(req.body, value); !r) return std::unexpected(r.error());
    return value;
  }
  // Whatever members decode: a body over the limit or not JSON counts as
  // empty, and a member of the wrong type stays empty.
  template <class T>
  T DecodeLenient() const {
    T value{};
    if (!req.bodyTooLarge && req.body.size() <= bodyLimit) (void)jsonx::Unmarshal(req.body, value);
    return value;
  }
};

using RouteHandler = std::function<netio::Response(Call&)>;

struct Route {
  // Every member is required: a route cannot exist without its gate and
  // limit.
  Route(std::string_view method, std::string_view path, Gate gate, std::string gateText, std::size_t bodyLimit,
        RouteHandler handle)
      : method(method), path(path), gate(gate), gateText(std::move(gateText)), bodyLimit(bodyLimit),
        handle(std::move(handle)) {}

  std::string method;
  std::string path;  // below "/localapi/v0/"; "{id}" is one segment
  Gate gate;
  // kRoot: the refusal's sentence; kGuard: the action words; else empty.
  std::string gateText;
  // The most body bytes read; 0 for a route that takes no body. A longer
  // body reaches the handler as too large (Call::Decode fails) and the
  // connection closes after the answer.
  std::size_t bodyLimit;
  RouteHandler handle;
  // The route waits for work that may take long (a job's run): its calls
  // count among a caller's waiting calls, as do requests with a "wait"
  // parameter on any route.
  bool waits = false;
};

// The route, marked as one that waits.
inline Route Waiting(Route r) {
  r.waits = true;
  return r;
}

// The limit of the routes whose body is one small member (a switch, a
// machine name).
inline constexpr std::size_t kSmallBody = 1024;

class Routes {
 public:
  // Adds a route; a second route for the same method and path is refused.
  errors::Expected<void> Add(Route r);

  struct Match {
    const Route* route = nullptr;  // none: 404, or 405 when allow is set
    std::string id;
    std::string allow;  // the methods the path takes
  };
  Match Find(std::string_view method, std::string_view path) const;
  const std::vector<Route>& All() const { return table_; }

 private:
  std::vector<Route> table_;
};

// Routes added together (the connection's, a feature's).
using RouteGroup = std::function<void(Routes&)>;

// The longest a GET status waits for the state to change.
inline constexpr std::chrono::milliseconds kMaxStatusWait{30000};

// The answers routes give.
netio::Response errorJSON(int status, std::string_view text);
// The error's answer: its own status when it carries one (HTTPStatus), else
// the given one.
netio::Response answerError(const errors::Error& err, int code);
template <class T>
netio::Response writeJSON(int status, const T& value) {
  auto text = jsonx::Marshal(value);
  if (!text) return errorJSON(500, text.error().message());
  netio::Response r(status);
  r.Set("Content-Type", "application/json");
  r.body = std::move(*text);
  r.body += '\n';
  return r;
}
// A JSON document given as its text, as the answer.
netio::Response rawJSON(int status, std::string body);
// 204 without a body.
inline netio::Response noContent() { return netio::Response(204); }
// 400 "bad request": a body that does not decode.
inline netio::Response badRequest() { return errorJSON(400, "bad request"); }

// Runs fn with a context that ends after d (or with the parent's), and gives
// what fn gives.
template <class F>
auto Within(const task::Context& parent, std::chrono::milliseconds d, F fn) {
  auto w = task::WithTimeout(parent, d);
  auto r = fn(w.ctx);
  w.cancel();
  return r;
}

// The value as the answer, or the error's.
template <class T>
netio::Response answer(const errors::Expected<T>& r, int errorCode, int okCode = 200) {
  if (!r) return answerError(r.error(), errorCode);
  return writeJSON(okCode, *r);
}

// The features. Each adds its routes.
// The connection: status, up, down, login, logout, routing.
void ConnectionRoutes(Routes& routes, Service& svc);
// The agents and terminal switches and the agent requests.
void SwitchRoutes(Routes& routes, Service& svc);
// The served services. The routes keep the configuration they are given
// (never none: a service without serving has the absent routes,
// feature.h).
void ServeRoutes(Routes& routes, std::shared_ptr<ServeConfig> serve);
void ServeRoutes(Routes& routes, ServeConfig* serve);
// The served services of serve.json in the service's state directory.
std::shared_ptr<ServeConfig> StateDirServe(Service& svc);
// Device signing. A change pokes the service's control client. The routes
// keep the signing they are given (never none).
void DeviceSigningRoutes(Routes& routes, Service& svc, std::shared_ptr<DeviceSigning> signing);
void DeviceSigningRoutes(Routes& routes, Service& svc, DeviceSigning* signing);
// Lockdown and the emergency key; the routes keep a reference to lockdown.
void LockdownRoutes(Routes& routes, LockdownControl& lockdown);
// What POST lock and POST lockdown refuse before they act, shared with
// their absent routes: the root gate's sentence of POST lock, and an
// action that is not one of the route's.
std::string LockRefusal();
std::optional<netio::Response> BadLockAction(std::string_view action);
std::optional<netio::Response> BadLockdownAction(std::string_view action);
// Asks the coordination server to wake a machine; gives the wake result.
using WakeCall =
    std::function<errors::Expected<jsonx::Raw>(const task::Context& ctx, const std::string& machine)>;
// This machine's certificate (its key only for root or the app), its boot
// entries and Wake-on-LAN (through wake; none: the control client's).
void MachineRoutes(Routes& routes, Service& svc, WakeCall wake = {});
// What the command line asks of an administrator: restart, input helper.
void AdminRoutes(Routes& routes);

// The routes of the service itself, before its features' (feature.h): the
// connection, the switches, this machine and administration.
std::vector<RouteGroup> ServiceRoutes(Service& svc);

}  // namespace qm::daemon
