// The local API's feature routes: the shared clipboard and its inbox, drop
// reports, Wake-on-LAN, remote-screen links and session reports, local
// agent jobs and decisions, and the approver key. Each route checks and
// decodes its request as its limit and leniency say, hands it to one call of
// FeatureCalls within its deadline, and turns the outcome into its code.
//
// FeatureCalls is what the features implement: each call answers that its
// feature isn't available on this service yet (409) until a feature
// overrides it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/approver/records.h"
#include "internal/client/records/feature_records.h"
#include "internal/daemon/localapi/records.h"
#include "internal/daemon/routes.h"
#include "internal/drop/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::daemon {

using jsonx::Bytes;
// Body of GET clipboard/{id} and of POST drops; the machine that carries a
// remote-screen id.
using client::RemoteHost;
using drop::DropReport;
using drop::WebClip;

// Body of POST clipboard.
struct ClipboardReport {
  std::string text;
  Bytes image;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("text", &ClipboardReport::text), Field("image", &ClipboardReport::image));
  }
};

struct WakeRequest {
  std::string machine;
  static constexpr auto jsonFields() { return std::make_tuple(Field("machine", &WakeRequest::machine)); }
};

struct RemoteLinkRequest {
  std::string remoteId;
  static constexpr auto jsonFields() { return std::make_tuple(Field("remoteId", &RemoteLinkRequest::remoteId)); }
};

// Body of POST remote-session.
struct RemoteSessionReport {
  std::string id;
  std::string viewer;
  std::string state;
  bool operator==(const RemoteSessionReport&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("id", &RemoteSessionReport::id), Field("viewer", &RemoteSessionReport::viewer),
                           Field("state", &RemoteSessionReport::state));
  }
};

struct RemoteSessionAnswer {
  bool end = false;
  std::string reason;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("end", &RemoteSessionAnswer::end), Field("reason", &RemoteSessionAnswer::reason));
  }
};

// Body of POST agent/requests/{id}.
struct AgentDecision {
  bool allow = false;
  std::optional<approver::Signature> signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("allow", &AgentDecision::allow), Field("signature", &AgentDecision::signature));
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

struct ApproverChallengeAnswer {
  std::string challenge;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &ApproverChallengeAnswer::challenge));
  }
};

// What the clipboard inbox gives: a reason that refuses, or the copy newer
// than asked for (none when the wait ended without one).
struct ClipWait {
  std::optional<std::string> reason;
  std::optional<jsonx::Raw> copy;
};

// The feature calls behind the routes; records the features own are passed
// as JSON (jsonx::Raw). Each call's deadline is in its context.
class FeatureCalls {
 public:
  virtual ~FeatureCalls() = default;

  // The shared clipboard (the workspace's history and dashboard copies) and
  // the service's clipboard inbox.
  virtual errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& text, const Bytes& image);
  virtual errors::Expected<WebClip> FetchWebClip(const task::Context& ctx, const std::string& id);
  virtual ClipWait NextClip(const task::Context& ctx, std::uint64_t after, std::chrono::seconds wait);
  // File drops.
  virtual errors::Expected<void> ReportDrop(const task::Context& ctx, const DropReport& drop);
  // Wake-on-LAN: the wake result.
  virtual errors::Expected<jsonx::Raw> RequestWake(const task::Context& ctx, const std::string& machine);
  // Remote control: the host of a remote-screen id; the reason a session
  // must end ("" to go on).
  virtual errors::Expected<RemoteHost> LinkRemote(const task::Context& ctx, const std::string& remoteId);
  virtual errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx,
                                                             const RemoteSessionReport& report);
  // Agent jobs and requests.
  virtual errors::Expected<LocalJobResponse> LocalJob(const task::Context& ctx, const LocalJobRequest& req);
  virtual errors::Expected<void> DecideAgentRequest(const task::Context& ctx, const std::string& id, bool allow,
                                                    const std::optional<approver::Signature>& signature);
  // The approver key: its status, the key this service sent (none when
  // none is kept), pending approvers, vouching, challenges.
  virtual errors::Expected<jsonx::Raw> GetApprover(const task::Context& ctx);
  virtual std::optional<jsonx::Raw> LoadSentApprover();
  virtual errors::Expected<void> SetApprover(const task::Context& ctx, const approver::Key& key);
  virtual errors::Expected<void> SaveSentApprover(const approver::Key& key);
  virtual errors::Expected<void> RemoveApprover(const task::Context& ctx);
  virtual void ForgetSentApprover();
  virtual errors::Expected<jsonx::Raw> PendingApprovers(const task::Context& ctx);
  virtual errors::Expected<void> VouchApprover(const task::Context& ctx, const VouchRequest& req);
  virtual errors::Expected<std::string> ApproverChallenge(const task::Context& ctx);
  virtual errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const DeviceOnlyOffRequest& req);
};

// How long GET clip-inbox may hold a request.
inline constexpr std::chrono::seconds kMaxClipWait{50};
// The refusal of an inbox read by a local user other than root and the
// node's owner.
inline constexpr std::string_view kInboxOwnerOnly =
    "copies sent to this machine are for its owner (the user who brought it up) and root only";

// The routes; calls: the features (none: every call answers that its
// feature isn't available); noteRemoteSession: told before each
// remote-session report with the state "on"; logf: for what the routes log.
void FeatureRoutes(Routes& routes, FeatureCalls* calls, std::function<void()> noteRemoteSession, logger::Logf logf);

}  // namespace qm::daemon
