#include "internal/agents/service/calls.h"

#include "internal/client/nodecalls.h"
#include "internal/client/urlpath.h"

namespace qm::agents {

namespace {

using jsonx::Field;
using jsonx::OmitEmpty;

struct decisionBody {
  bool allow = false;
  std::optional<approver::Signature> signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("allow", &decisionBody::allow), Field("signature", &decisionBody::signature, OmitEmpty));
  }
};
struct errorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(Field("error", &errorBody::error)); }
};
struct emptyBody {
  static constexpr auto jsonFields() { return std::make_tuple(); }
};
struct challengeBody {
  std::string challenge;
  static constexpr auto jsonFields() { return std::make_tuple(Field("challenge", &challengeBody::challenge)); }
};
struct signedChallenge {
  std::string challenge;
  approver::Signature signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &signedChallenge::challenge), Field("signature", &signedChallenge::signature));
  }
};
struct vouchBody {
  std::string challenge, fingerprint, machineId;
  approver::Signature signature;
  static constexpr auto jsonFields() {
    return std::make_tuple(Field("challenge", &vouchBody::challenge), Field("fingerprint", &vouchBody::fingerprint),
                           Field("machineId", &vouchBody::machineId), Field("signature", &vouchBody::signature));
  }
};

std::string requestPath(const std::string& id) { return "/machine/agent-requests/" + client::pathSegment(id); }

}  // namespace

errors::Expected<Job> FetchLocalJob(const task::Context& ctx, const std::string& stateDir,
                                    const std::string& jobID, const std::string& from) {
  std::string path = "/machine/jobs/" + client::pathSegment(jobID);
  if (!from.empty()) path += "?from=" + client::queryValue(from);
  return client::NodeGet<Job>(ctx, stateDir, path);
}

errors::Expected<void> ReportJob(const task::Context& ctx, const std::string& stateDir, const std::string& jobID,
                                 const Result& result) {
  return client::NodePost(ctx, stateDir, "/machine/jobs/" + client::pathSegment(jobID) + "/result", result);
}

errors::Expected<LocalRequest> RequestLocalJob(const task::Context& ctx, const std::string& stateDir,
                                               const NewLocalRequest& req) {
  return client::NodePostFor<LocalRequest>(ctx, stateDir, "/machine/agent-requests", req);
}

errors::Expected<LocalRequest> GetLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                               const std::string& id) {
  return client::NodeGet<LocalRequest>(ctx, stateDir, requestPath(id));
}

errors::Expected<void> DecideLocalRequest(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                          bool allow, const std::optional<approver::Signature>& sig) {
  return client::NodePost(ctx, stateDir, requestPath(id) + "/decision", decisionBody{allow, sig});
}

errors::Expected<void> CancelLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                          const std::string& id, const std::string& reason) {
  return client::NodePost(ctx, stateDir, requestPath(id) + "/cancel", errorBody{reason});
}

errors::Expected<ApproverStatus> GetApprover(const task::Context& ctx, const std::string& stateDir) {
  return client::NodeGet<ApproverStatus>(ctx, stateDir, "/machine/approver-key");
}

errors::Expected<void> SetApprover(const task::Context& ctx, const std::string& stateDir, jsonx::Bytes publicKey,
                                   std::string format) {
  return client::NodePost(ctx, stateDir, "/machine/approver-key",
                          approver::MakeKey(std::move(publicKey), std::move(format)));
}

errors::Expected<void> RemoveApprover(const task::Context& ctx, const std::string& stateDir) {
  return client::NodePost(ctx, stateDir, "/machine/approver-key/remove", emptyBody{});
}

errors::Expected<std::string> ApproverChallenge(const task::Context& ctx, const std::string& stateDir) {
  auto r = client::NodePostFor<challengeBody>(ctx, stateDir, "/machine/approver/challenge", emptyBody{});
  if (!r) return std::unexpected(r.error());
  return r->challenge;
}

errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& challenge, const approver::Signature& sig) {
  return client::NodePost(ctx, stateDir, "/machine/agent-settings/device-only-off", signedChallenge{challenge, sig});
}

errors::Expected<std::vector<PendingApprover>> PendingApprovers(const task::Context& ctx,
                                                                const std::string& stateDir) {
  return client::NodeGet<std::vector<PendingApprover>>(ctx, stateDir, "/machine/approver/pending");
}

errors::Expected<void> VouchApprover(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& machineID, const std::string& fingerprint,
                                     const std::string& challenge, const approver::Signature& sig) {
  return client::NodePost(ctx, stateDir, "/machine/approver/vouch", vouchBody{challenge, fingerprint, machineID, sig});
}

}  // namespace qm::agents
