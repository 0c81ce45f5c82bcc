// The agent jobs' and approver key's calls of the coordination server that
// this machine makes (the request helpers are the control client's). Each
// reads the server and the node token from the node state of stateDir at the
// call; none keeps state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/agents/records/requests.h"
#include "internal/approver/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"

namespace qm::agents {

// Agent jobs and agent requests. The asking machine goes into the query
// only when it is not empty.
errors::Expected<Job> FetchLocalJob(const task::Context& ctx, const std::string& stateDir,
                                    const std::string& jobID, const std::string& from);
errors::Expected<void> ReportJob(const task::Context& ctx, const std::string& stateDir, const std::string& jobID,
                                 const Result& result);
errors::Expected<LocalRequest> RequestLocalJob(const task::Context& ctx, const std::string& stateDir,
                                               const NewLocalRequest& req);
errors::Expected<LocalRequest> GetLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                               const std::string& id);
errors::Expected<void> DecideLocalRequest(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                          bool allow, const std::optional<approver::Signature>& sig);
errors::Expected<void> CancelLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                          const std::string& id, const std::string& reason);

// The approver key.
errors::Expected<ApproverStatus> GetApprover(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> SetApprover(const task::Context& ctx, const std::string& stateDir, jsonx::Bytes publicKey,
                                   std::string format);
errors::Expected<void> RemoveApprover(const task::Context& ctx, const std::string& stateDir);
errors::Expected<std::string> ApproverChallenge(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& challenge, const approver::Signature& sig);
errors::Expected<std::vector<PendingApprover>> PendingApprovers(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> VouchApprover(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& machineID, const std::string& fingerprint,
                                     const std::string& challenge, const approver::Signature& sig);

}  // namespace qm::agents
