#include "internal/daemon/localapi/localclient.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/daemon/localapi/api.h"
#include "internal/files/files.h"
#include "internal/httpc/client.h"
#include "internal/jsonx/jsonx.h"
#include "internal/sockowner/sockowner.h"
#include "internal/task/context.h"
#include "internal/text/pathsegment.h"
#include "internal/text/text.h"

namespace qm::daemon {

const errors::Error ErrNotRunning("the Quillmere service isn't running");
const errors::Error ErrNoAnswer("the Quillmere service didn't answer in time");
const errors::Error ErrNeedsSudo("run it with sudo");

namespace {

using namespace std::chrono_literals;
using Decoder = LocalClient::Decoder;

constexpr auto kCallLimit = 30s;
constexpr auto kRootLimit = 60s;

// The status line of an answer without an error text: "404 Not Found".
std::string statusLine(int code) {
  std::string_view reason;
  switch (code) {
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 413: reason = "Request Entity Too Large"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  return reason.empty() ? std::to_string(code) + " " : fmt::format("{} {}", code, reason);
}

template <class T>
Decoder into(T& out) {
  return [&out](std::string_view body) { return jsonx::Unmarshal(body, out); };
}

template <class T>
std::string encode(const T& value) {
  return jsonx::Marshal(value).value_or("{}");
}

std::string object(const jsonx::Json& j) { return j.dump(-1, ' ', false, jsonx::Json::error_handler_t::replace); }

}  // namespace

std::string LocalClient::tokenPath() const {
  return TokenPath.empty() ? std::string(kDefaultTokenFile) : TokenPath;
}

bool LocalClient::TokenDenied() const {
  auto token = files::ReadFile(tokenPath());
  return !token && (token.error().Errno() == EACCES || token.error().Errno() == EPERM);
}

// One call with the plain token whose answer decodes into T.
template <class T>
errors::Expected<T> LocalClient::fetch(std::chrono::milliseconds limit, std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body) const {
  T value{};
  if (auto r = send(limit, "", method, path, body, into(value)); !r) return std::unexpected(r.error());
  return value;
}

errors::Expected<void> LocalClient::send(std::chrono::milliseconds limit, const std::string& rootToken,
                                         std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, const Decoder& result) const {
  return send(task::Context(), limit, rootToken, method, path, body, result);
}

errors::Expected<void> LocalClient::send(const task::Context& parent, std::chrono::milliseconds limit,
                                         const std::string& rootToken, std::string_view method, std::string_view path,
                                         const std::optional<std::string>& body, const Decoder& result) const {
  auto token = files::ReadFile(tokenPath());
  if (!token || !token->has_value()) return std::unexpected(ErrNotRunning);

  // Another user may hold the port: the token goes only to root's service
  // (or a program of this user's own).
  const std::string addr = Addr.empty() ? std::string(kDefaultListen) : Addr;
  if (auto r = sockowner::ServedByRootOrSelf(addr); !r) return std::unexpected(r.error());

  httpc::Request req;
  req.method = std::string(method);
  req.url = "http://" + addr + std::string(path);
  req.headers.push_back({std::string(kTokenHeader), std::string(text::TrimSpace(**token))});
  if (!rootToken.empty()) req.headers.push_back({std::string(kRootTokenHeader), rootToken});
  req.headers.push_back({"Content-Type", "application/json"});
  if (body) req.body = *body;

  httpc::Options opts;
  opts.timeout = Timeout;
  auto client = httpc::Client::New(opts);
  if (!client) return std::unexpected(ErrNotRunning);
  auto ctx = Timeout.count() != 0 ? task::WithCancel(parent) : task::WithTimeout(parent, limit);
  auto resp = (*client)->Do(ctx.ctx, req);
  ctx.cancel();
  if (!resp) {
    if (auto err = parent.Err()) return std::unexpected(*err);
    const auto& err = resp.error();
    if (err.Is(httpc::Timeout) || err.Is(task::DeadlineExceeded)) return std::unexpected(ErrNoAnswer);
    return std::unexpected(ErrNotRunning);
  }
  if (resp->status < 300) {
    if (result) return result(resp->body);
    return {};
  }
  ErrorBody answer;
  (void)jsonx::Unmarshal(resp->body, answer);
  if (answer.error.empty()) return errors::Fail("{}", statusLine(resp->status));
  return errors::Fail("{}", answer.error);
}

errors::Expected<void> LocalClient::doRoot(std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body, const Decoder& result) const {
  struct stat st {};
  if (stat(tokenPath().c_str(), &st) != 0) return std::unexpected(ErrNotRunning);
  auto root = files::ReadFile(RootTokenPath(tokenPath()));
  if (!root || !root->has_value()) return std::unexpected(ErrNeedsSudo);
  return send(kRootLimit, std::string(text::TrimSpace(**root)), method, path, body, result);
}

errors::Expected<void> LocalClient::doAsRootIfCan(std::string_view method, std::string_view path,
                                                  const std::optional<std::string>& body,
                                                  const Decoder& result) const {
  auto r = doRoot(method, path, body, result);
  if (!r && r.error().Is(ErrNeedsSudo)) return send(kCallLimit, "", method, path, body, result);
  return r;
}

errors::Expected<Snapshot> LocalClient::Status() const {
  // Thousands of peers: their list gets its room at once.
  Snapshot value;
  auto r = send(kCallLimit, "", "GET", "/localapi/v0/status", std::nullopt,
                [&value](std::string_view body) { return jsonx::UnmarshalLarge(body, value); });
  if (!r) return std::unexpected(r.error());
  return value;
}

errors::Expected<Snapshot> LocalClient::StatusChange(std::string_view state, std::chrono::milliseconds wait) const {
  return fetch<Snapshot>(wait + kCallLimit, "GET", fmt::format("/localapi/v0/status?state={}&wait={}", state, wait.count()),
                         std::nullopt);
}

errors::Expected<std::string> LocalClient::Login(const std::string& serverURL) const {
  LoginURL answer;
  auto r = doAsRootIfCan("POST", "/localapi/v0/login", object({{"serverUrl", serverURL}}), into(answer));
  if (!r) return std::unexpected(r.error());
  return answer.authUrl;
}

errors::Expected<void> LocalClient::LoginWithKey(const std::string& serverURL, const std::string& authKey,
                                                 const std::string& hostname) const {
  return doAsRootIfCan("POST", "/localapi/v0/login",
                       encode(LoginRequest{serverURL, authKey, hostname}), nullptr);
}

errors::Expected<void> LocalClient::Up() const {
  return send(kCallLimit, "", "POST", "/localapi/v0/up", std::nullopt, nullptr);
}

errors::Expected<void> LocalClient::Down() const {
  return doAsRootIfCan("POST", "/localapi/v0/down", std::nullopt, nullptr);
}

errors::Expected<void> LocalClient::Logout() const {
  return doAsRootIfCan("POST", "/localapi/v0/logout", std::nullopt, nullptr);
}

errors::Expected<client::Prefs> LocalClient::Routing() const {
  return fetch<client::Prefs>(kCallLimit, "GET", "/localapi/v0/routing", std::nullopt);
}

errors::Expected<client::Prefs> LocalClient::SetRouting(const client::Prefs& prefs) const {
  return fetch<client::Prefs>(kCallLimit, "POST", "/localapi/v0/routing", encode(prefs));
}

errors::Expected<jsonx::Raw> LocalClient::ServeStatus() const {
  return fetch<jsonx::Raw>(kCallLimit, "GET", "/localapi/v0/serve", std::nullopt);
}

errors::Expected<jsonx::Raw> LocalClient::Serve(const ServeRequest& req) const {
  return fetch<jsonx::Raw>(kCallLimit, "POST", "/localapi/v0/serve", encode(req));
}

errors::Expected<std::vector<AgentRequest>> LocalClient::AgentRequests() const {
  return fetch<std::vector<AgentRequest>>(kCallLimit, "GET", "/localapi/v0/agent/requests", std::nullopt);
}

errors::Expected<bool> LocalClient::AgentsOff() const {
  auto s = fetch<AgentsSwitch>(kCallLimit, "GET", "/localapi/v0/agents", std::nullopt);
  if (!s) return std::unexpected(s.error());
  return s->off;
}

errors::Expected<void> LocalClient::SetAgentsOff(bool off) const {
  const std::string body = encode(AgentsSwitch{off});
  if (off) return send(kCallLimit, "", "POST", "/localapi/v0/agents", body, nullptr);
  // Turning agents on takes the root token; without it the service accepts
  // only the app.
  auto r = doRoot("POST", "/localapi/v0/agents", body, nullptr);
  if (!r && r.error().Is(ErrNeedsSudo)) return send(kCallLimit, "", "POST", "/localapi/v0/agents", body, nullptr);
  return r;
}

errors::Expected<bool> LocalClient::TerminalOn() const {
  auto s = fetch<TerminalSwitch>(kCallLimit, "GET", "/localapi/v0/terminal", std::nullopt);
  if (!s) return std::unexpected(s.error());
  return s->on;
}

errors::Expected<void> LocalClient::SetTerminalOn(bool on) const {
  return doAsRootIfCan("POST", "/localapi/v0/terminal", encode(TerminalSwitch{on}), nullptr);
}

std::chrono::seconds LocalClient::localJobLimit(int timeoutSeconds) {
  if (timeoutSeconds <= 0) return 480s;
  if (timeoutSeconds <= 600) return std::chrono::seconds(timeoutSeconds) + 420s;
  return 1020s;
}

errors::Expected<LocalJobResponse> LocalClient::LocalJob(const LocalJobRequest& req) const {
  return fetch<LocalJobResponse>(localJobLimit(req.job.timeoutSeconds), "POST", "/localapi/v0/agent/job",
                                 encode(req));
}

errors::Expected<void> LocalClient::ReportClip(const std::string& text) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/clipboard", object({{"text", text}}), nullptr);
}

errors::Expected<void> LocalClient::ReportClipImage(const jsonx::Bytes& png) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/clipboard", object({{"image", jsonx::EncodeBase64(png)}}),
              nullptr);
}

errors::Expected<jsonx::Raw> LocalClient::Wake(const std::string& machine) const {
  return fetch<jsonx::Raw>(kCallLimit, "POST", "/localapi/v0/wake", object({{"machine", machine}}));
}

errors::Expected<UpdateStatus> LocalClient::CheckUpdate() const {
  return fetch<UpdateStatus>(kCallLimit, "GET", "/localapi/v0/update", std::nullopt);
}

errors::Expected<void> LocalClient::InstallUpdate() const {
  return send(kCallLimit, "", "POST", "/localapi/v0/update", std::nullopt, nullptr);
}

errors::Expected<client::RemoteHost> LocalClient::LinkRemote(const std::string& remoteId) const {
  return fetch<client::RemoteHost>(kCallLimit, "POST", "/localapi/v0/remote-link", encode(RemoteLinkRequest{remoteId}));
}

errors::Expected<void> LocalClient::DecideAgentRequest(const std::string& id, const AgentDecision& decision) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/agent/requests/" + text::EscapePathSegment(id), encode(decision),
              nullptr);
}

errors::Expected<agents::ApproverStatus> LocalClient::Approver() const {
  return fetch<agents::ApproverStatus>(kCallLimit, "GET", "/localapi/v0/approver", std::nullopt);
}

errors::Expected<void> LocalClient::SetApprover(const approver::Key& key) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/approver", encode(key), nullptr);
}

errors::Expected<void> LocalClient::RemoveApprover() const {
  return send(kCallLimit, "", "POST", "/localapi/v0/approver/remove", std::nullopt, nullptr);
}

errors::Expected<std::vector<agents::PendingApprover>> LocalClient::PendingApprovers() const {
  return fetch<std::vector<agents::PendingApprover>>(kCallLimit, "GET", "/localapi/v0/approver/pending",
                                                     std::nullopt);
}

errors::Expected<std::string> LocalClient::ApproverChallenge() const {
  auto answer = fetch<ApproverChallengeAnswer>(kCallLimit, "POST", "/localapi/v0/approver/challenge", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  return answer->challenge;
}

errors::Expected<void> LocalClient::VouchApprover(const VouchRequest& req) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/approver/vouch", encode(req), nullptr);
}

errors::Expected<void> LocalClient::DeviceOnlyOff(const DeviceOnlyOffRequest& req) const {
  return send(kCallLimit, "", "POST", "/localapi/v0/agents/device-only-off", encode(req), nullptr);
}

std::string LocalClient::clipInboxPath(std::uint64_t after, std::chrono::seconds wait) {
  return fmt::format("/localapi/v0/clip-inbox?after={}&wait={}", after, wait.count());
}

errors::Expected<jsonx::Raw> LocalClient::ClipInbox(std::uint64_t after, std::chrono::seconds wait) const {
  struct Answer {
    jsonx::Raw copy;
    static constexpr auto jsonFields() { return std::make_tuple(jsonx::Field("copy", &Answer::copy)); }
  } answer;
  auto r = send(wait + 15s, "", "GET", clipInboxPath(after, wait), std::nullopt, into(answer));
  if (!r) return std::unexpected(r.error());
  if (answer.copy.text == "null") answer.copy.text.clear();
  return answer.copy;
}

errors::Expected<jsonx::Raw> LocalClient::LockStatus() const {
  return fetch<jsonx::Raw>(kCallLimit, "GET", "/localapi/v0/lock", std::nullopt);
}

errors::Expected<LockResult> LocalClient::Lock(const LockRequest& req) const {
  LockResult result;
  if (auto r = doRoot("POST", "/localapi/v0/lock", encode(req), into(result)); !r) return std::unexpected(r.error());
  return result;
}

errors::Expected<jsonx::Raw> LocalClient::LockdownStatus() const {
  return fetch<jsonx::Raw>(kCallLimit, "GET", "/localapi/v0/lockdown", std::nullopt);
}

errors::Expected<jsonx::Raw> LocalClient::Lockdown(const LockdownRequest& req) const {
  jsonx::Raw result;
  if (auto r = doRoot("POST", "/localapi/v0/lockdown", encode(req), into(result)); !r) return std::unexpected(r.error());
  return result;
}

errors::Expected<jsonx::Raw> LocalClient::EmergencyRotate() const {
  jsonx::Raw result;
  if (auto r = doRoot("POST", "/localapi/v0/emergency/rotate", std::nullopt, into(result)); !r) {
    return std::unexpected(r.error());
  }
  return result;
}

}  // namespace qm::daemon
