// The local API's routes of agent jobs, agent requests and the approver
// key: a local agent's job (POST agent/job, answered once the job has run,
// holding no thread while it waits for its approval),
// the app's decisions on requests, and the approver key's status, setting,
// removal, pending approvers, vouching and challenges. Each route checks and
// decodes its request as its limit says, hands it to one call of AgentCalls
// within its deadline, and turns the outcome into its code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/agents/records/local.h"
#include "internal/approver/records.h"
#include "internal/daemon/localapi/records.h"
#include "internal/daemon/routes.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/logger/logger.h"
#include "internal/task/context.h"

namespace qm::agents {

// The request records (AgentDecision, VouchRequest, DeviceOnlyOffRequest,
// ApproverChallengeAnswer) are the local API's, beside its client.

// A local job's outcome, given once.
using LocalJobDone = std::function<void(errors::Expected<LocalJobResponse>)>;

// Agent jobs, agent requests and the approver key as their routes call
// them; records the feature owns are passed as JSON (jsonx::Raw). Each
// call's deadline is in its context.
class AgentCalls {
 public:
  virtual ~AgentCalls() = default;
  // Runs a local job and gives its outcome to done: before returning, or
  // later from another task (while the job waits for a person's yes, no
  // thread waits with it). ctx is the caller's: the job ends when it ends.
  virtual void LocalJob(const task::Context& ctx, const LocalJobRequest& req, LocalJobDone done) = 0;
  virtual errors::Expected<void> DecideAgentRequest(const task::Context& ctx, const std::string& id, bool allow,
                                                    const std::optional<approver::Signature>& signature) = 0;
  // The approver key: its status, the key this service sent (none when
  // none is kept), pending approvers, vouching, challenges.
  virtual errors::Expected<jsonx::Raw> GetApprover(const task::Context& ctx) = 0;
  virtual std::optional<jsonx::Raw> LoadSentApprover() = 0;
  virtual errors::Expected<void> SetApprover(const task::Context& ctx, const approver::Key& key) = 0;
  virtual errors::Expected<void> SaveSentApprover(const approver::Key& key) = 0;
  virtual errors::Expected<void> RemoveApprover(const task::Context& ctx) = 0;
  virtual void ForgetSentApprover() = 0;
  virtual errors::Expected<jsonx::Raw> PendingApprovers(const task::Context& ctx) = 0;
  virtual errors::Expected<void> VouchApprover(const task::Context& ctx, const daemon::VouchRequest& req) = 0;
  virtual errors::Expected<std::string> ApproverChallenge(const task::Context& ctx) = 0;
  virtual errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const daemon::DeviceOnlyOffRequest& req) = 0;
};

// POST agent/job, POST agent/requests/{id} and the approver routes over
// calls, which the routes keep a reference to; logf: for what they log.
void AgentRoutes(daemon::Routes& routes, AgentCalls& calls, logger::Logf logf);

}  // namespace qm::agents
