// The records of the service's local API: the status document and its parts,
// the self-update status, agent requests as the service shows them, and the
// request and answer bodies of the routes. Member order is the order on the
// wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/agents/records/local.h"
#include "internal/agents/records/requests.h"
#include "internal/approver/records.h"
#include "internal/client/records/records.h"
#include "internal/client/records/routing_prefs.h"
#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::daemon {

using clock::Time;
using jsonx::AlwaysList;
using jsonx::Field;
using jsonx::OmitEmpty;

// The service states.
enum class ServiceState : std::uint8_t {
  NeedsLogin,     // no usable registration
  LoggingIn,      // a browser or auth-key login is under way
  Starting,       // the tunnel task runs without a status record yet, or waits to retry
  Running,        // the tunnel task runs and the coordination server accepts the node
  NeedsApproval,  // the tunnel task runs; the node waits for an administrator
  Stopped,        // logged in, but the user took the tunnel down
};

// The state's word in the status document ("backendState") and in logs.
constexpr std::string_view StateText(ServiceState s) {
  switch (s) {
    case ServiceState::NeedsLogin: return "NeedsLogin";
    case ServiceState::LoggingIn: return "LoggingIn";
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::NeedsApproval: return "NeedsApproval";
    case ServiceState::Stopped: return "Stopped";
  }
  return "";
}

// The words as clients of the status document compare them.
inline constexpr std::string_view kNeedsLogin = StateText(ServiceState::NeedsLogin);
inline constexpr std::string_view kLoggingIn = StateText(ServiceState::LoggingIn);
inline constexpr std::string_view kStarting = StateText(ServiceState::Starting);
inline constexpr std::string_view kRunning = StateText(ServiceState::Running);
inline constexpr std::string_view kNeedsApproval = StateText(ServiceState::NeedsApproval);
inline constexpr std::string_view kStopped = StateText(ServiceState::Stopped);

// The self-update status.
struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  std::string state;  // "checking", "downloading", "installing", "error"; empty when idle
  std::string error;
  bool autoInstall = false;  // the map's features hold "auto-update"
  std::string unsupported;
  bool operator==(const UpdateStatus&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("current", &UpdateStatus::current), Field("latest", &UpdateStatus::latest, OmitEmpty),
                           Field("available", &UpdateStatus::available),
                           Field("state", &UpdateStatus::state, OmitEmpty),
                           Field("error", &UpdateStatus::error, OmitEmpty),
                           Field("auto", &UpdateStatus::autoInstall, OmitEmpty),
                           Field("unsupported", &UpdateStatus::unsupported, OmitEmpty));
  }
};

// The agent records of the local API (AgentRequest, LocalJobRequest,
// LocalJobResponse) are the agent jobs' own.
using agents::AgentRequest;
using agents::LocalJobRequest;
using agents::LocalJobResponse;

// This machine in the status document.
struct SelfView {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string remoteId;
  std::string user;
  bool operator==(const SelfView&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("name", &SelfView::name), Field("fqdn", &SelfView::fqdn),
                           Field("ipv4", &SelfView::ipv4), Field("remoteId", &SelfView::remoteId, OmitEmpty),
                           Field("user", &SelfView::user, OmitEmpty));
  }
};

// Another machine of the network with its connection.
struct PeerView {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string os;
  bool online = false;
  Time lastSeen;
  std::string path;
  std::string endpoint;
  double latencyMs = 0;
  std::optional<Time> lastHandshake;
  std::int64_t rxBytes = 0;
  std::int64_t txBytes = 0;
  bool exitNode = false;
  std::vector<std::string> routes;
  std::string user;
  bool operator==(const PeerView&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("name", &PeerView::name), Field("fqdn", &PeerView::fqdn), Field("ipv4", &PeerView::ipv4),
        Field("os", &PeerView::os), Field("online", &PeerView::online), Field("lastSeen", &PeerView::lastSeen),
        Field("path", &PeerView::path), Field("endpoint", &PeerView::endpoint, OmitEmpty),
        Field("latencyMs", &PeerView::latencyMs, OmitEmpty),
        Field("lastHandshake", &PeerView::lastHandshake, OmitEmpty), Field("rxBytes", &PeerView::rxBytes),
        Field("txBytes", &PeerView::txBytes), Field("exitNode", &PeerView::exitNode, OmitEmpty),
        Field("routes", &PeerView::routes, OmitEmpty), Field("user", &PeerView::user, OmitEmpty));
  }
};

// The status document: everything outside the service learns of the node.
struct Snapshot {
  std::string backendState;
  std::string authUrl;
  std::string error;
  std::string serverUrl;
  bool wantRunning = false;
  std::optional<SelfView> self;
  std::vector<PeerView> peers;
  std::optional<client::RelayStatus> relay;
  std::string version;
  std::string stateDir;
  std::string portMapping;
  std::string lanGames;
  client::Prefs routing;  // {} when unreadable
  std::vector<std::string> features;
  UpdateStatus update;
  bool agentsOff = false;
  bool terminalOn = false;
  std::vector<AgentRequest> agentRequests;
  std::optional<Time> offlineMapFrom;
  std::optional<client::Repair> repaired;
  std::string routingProblem;
  std::optional<client::LockInfo> lock;
  bool operator==(const Snapshot&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        Field("backendState", &Snapshot::backendState), Field("authUrl", &Snapshot::authUrl, OmitEmpty),
        Field("error", &Snapshot::error, OmitEmpty), Field("serverUrl", &Snapshot::serverUrl),
        Field("wantRunning", &Snapshot::wantRunning), Field("self", &Snapshot::self, OmitEmpty),
        Field("peers", &Snapshot::peers, AlwaysList), Field("relay", &Snapshot::relay, OmitEmpty),
        Field("version", &Snapshot::version), Field("stateDir", &Snapshot::stateDir),
        Field("portMapping", &Snapshot::portMapping, OmitEmpty), Field("lanGames", &Snapshot::lanGames, OmitEmpty),
        Field("routing", &Snapshot::routing), Field("features", &Snapshot::features, OmitEmpty),
        Field("update", &Snapshot::update), Field("agentsOff", &Snapshot::agentsOff),
        Field("terminalOn", &Snapshot::terminalOn), Field("agentRequests", &Snapshot::agentRequests, OmitEmpty),
        Field("offlineMapFrom", &Snapshot::offlineMapFrom, OmitEmpty),
        Field("repaired", &Snapshot::repaired, OmitEmpty),
        Field("routingProblem", &Snapshot::routingProblem, OmitEmpty), Field("lock", &Snapshot::lock, OmitEmpty));
  }
};

// Body of POST login; every member optional.
struct LoginRequest {
  std::string serverUrl;
  std::string authKey;
  std::string hostname;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("serverUrl", &LoginRequest::serverUrl), Field("authKey", &LoginRequest::authKey),
                           Field("hostname", &LoginRequest::hostname));
  }
};

// Answer of a browser login.
struct LoginURL {
  std::string authUrl;
  static constexpr auto jsonFields() { return std::make_tuple(Field("authUrl", &LoginURL::authUrl)); }
};

// Body of POST serve.
struct ServeRequest {
  std::string service;
  int port = 0;
  std::string target;
  bool remove = false;
  bool operator==(const ServeRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("service", &ServeRequest::service), Field("port", &ServeRequest::port),
                           Field("target", &ServeRequest::target, OmitEmpty),
                           Field("remove", &ServeRequest::remove, OmitEmpty));
  }
};

// Body and answer of the agents switch.
struct AgentsSwitch {
  bool off = false;
  static constexpr auto jsonFields() { return std::make_tuple(Field("off", &AgentsSwitch::off)); }
};

// Body and answer of the terminal switch.
struct TerminalSwitch {
  bool on = false;
  static constexpr auto jsonFields() { return std::make_tuple(Field("on", &TerminalSwitch::on)); }
};

// Answer of POST cert.
struct CertPair {
  std::string cert;
  std::string key;
  bool operator==(const CertPair&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("cert", &CertPair::cert), Field("key", &CertPair::key));
  }
};

// Body of POST lock.
struct LockRequest {
  std::string action;
  std::vector<std::string> keys;
  std::vector<std::string> machines;
  std::string secret;
  bool operator==(const LockRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("action", &LockRequest::action), Field("keys", &LockRequest::keys, OmitEmpty),
                           Field("machines", &LockRequest::machines, OmitEmpty),
                           Field("secret", &LockRequest::secret, OmitEmpty));
  }
};

// Answer of POST lock; an init that made secrets and then failed also
// carries the error.
struct LockResult {
  std::vector<std::string> secrets;
  std::vector<std::string> signedDevices;
  std::vector<std::string> unsignedDevices;
  std::string error;
  bool operator==(const LockResult&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("secrets", &LockResult::secrets, OmitEmpty),
                           Field("signed", &LockResult::signedDevices, OmitEmpty),
                           Field("unsigned", &LockResult::unsignedDevices, OmitEmpty),
                           Field("error", &LockResult::error, OmitEmpty));
  }
};

// Body of POST lockdown.
struct LockdownRequest {
  std::string action;
  bool web = false;
  std::vector<std::string> allow;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("action", &LockdownRequest::action), Field("web", &LockdownRequest::web),
                           Field("allow", &LockdownRequest::allow));
  }
};

// Body of POST remote-link.
struct RemoteLinkRequest {
  std::string remoteId;
  static constexpr auto jsonFields() { return std::make_tuple(Field("remoteId", &RemoteLinkRequest::remoteId)); }
};

// Body of POST agent/requests/{id}: a refusal, or an Allow with its signature.
struct AgentDecision {
  bool allow = false;
  std::optional<approver::Signature> signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("allow", &AgentDecision::allow),
                           Field("signature", &AgentDecision::signature, OmitEmpty));
  }
};

// Body of POST approver/vouch.
struct VouchRequest {
  std::string machineId;
  std::string fingerprint;
  std::string challenge;
  approver::Signature signature;
  bool operator==(const VouchRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("machineId", &VouchRequest::machineId),
                           Field("fingerprint", &VouchRequest::fingerprint),
                           Field("challenge", &VouchRequest::challenge), Field("signature", &VouchRequest::signature));
  }
};

// Body of POST agents/device-only-off.
struct DeviceOnlyOffRequest {
  std::string challenge;
  approver::Signature signature;
  bool operator==(const DeviceOnlyOffRequest&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &DeviceOnlyOffRequest::challenge),
                           Field("signature", &DeviceOnlyOffRequest::signature));
  }
};

// Answer of POST approver/challenge.
struct ApproverChallengeAnswer {
  std::string challenge;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &ApproverChallengeAnswer::challenge));
  }
};

// The error body of every refusal.
struct ErrorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(Field("error", &ErrorBody::error)); }
};

}  // namespace qm::daemon
