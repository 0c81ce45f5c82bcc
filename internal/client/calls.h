// The thin feature calls of the coordination server that the service makes:
// agent jobs and agent requests, the approver key, remote-screen links and
// sessions, and the clipboard. Each reads the server and the node token from
// the node state at the call; none keeps state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/agents/records/requests.h"
#include "internal/approver/records.h"
#include "internal/client/records/feature_records.h"
#include "internal/drop/records.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"
#include "internal/task/context.h"
#include "internal/terminal/conn.h"

namespace qm::client {

// Agent jobs and agent requests. The asking machine goes into the query
// only when it is not empty.
errors::Expected<agents::Job> FetchLocalJob(const task::Context& ctx, const std::string& stateDir,
                                              const std::string& jobID, const std::string& from);
errors::Expected<void> ReportJob(const task::Context& ctx, const std::string& stateDir, const std::string& jobID,
                                 const agents::Result& result);
errors::Expected<agents::LocalRequest> RequestLocalJob(const task::Context& ctx, const std::string& stateDir,
                                               const agents::NewLocalRequest& req);
errors::Expected<agents::LocalRequest> GetLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                               const std::string& id);
errors::Expected<void> DecideLocalRequest(const task::Context& ctx, const std::string& stateDir, const std::string& id,
                                          bool allow, const std::optional<approver::Signature>& sig);
errors::Expected<void> CancelLocalRequest(const task::Context& ctx, const std::string& stateDir,
                                          const std::string& id, const std::string& reason);

// The approver key.
errors::Expected<agents::ApproverStatus> GetApprover(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> SetApprover(const task::Context& ctx, const std::string& stateDir, jsonx::Bytes publicKey,
                                   std::string format);
errors::Expected<void> RemoveApprover(const task::Context& ctx, const std::string& stateDir);
errors::Expected<std::string> ApproverChallenge(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> DeviceOnlyOff(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& challenge, const approver::Signature& sig);
errors::Expected<std::vector<agents::PendingApprover>> PendingApprovers(const task::Context& ctx, const std::string& stateDir);
errors::Expected<void> VouchApprover(const task::Context& ctx, const std::string& stateDir,
                                     const std::string& machineID, const std::string& fingerprint,
                                     const std::string& challenge, const approver::Signature& sig);

// Remote screens, the clipboard and drops. ReportClip sends the image alone
// when there is one. ReportRemoteSession gives the reason to end the session
// ("admin" when the server ends it without one), empty to go on.
errors::Expected<RemoteHost> LinkRemote(const task::Context& ctx, const std::string& stateDir,
                                        const std::string& remoteID);
errors::Expected<void> ReportClip(const task::Context& ctx, const std::string& stateDir, const std::string& text,
                                  const jsonx::Bytes& image);
errors::Expected<drop::WebClip> FetchWebClip(const task::Context& ctx, const std::string& stateDir, const std::string& id);
errors::Expected<void> ReportDrop(const task::Context& ctx, const std::string& stateDir, const drop::DropReport& drop);
errors::Expected<std::string> ReportRemoteSession(const task::Context& ctx, const std::string& stateDir,
                                                  const std::string& id, const std::string& viewer,
                                                  const std::string& state);

// Opens the stream of a remote terminal session through the coordination
// server named in the node state (as saved), with the node token; a
// terminal::RefusedError when the server turns it down.
errors::Expected<std::unique_ptr<terminal::Conn>> DialTerminal(const task::Context& ctx, const std::string& stateDir,
                                                               const std::string& sessionID,
                                                               const terminal::DialOptions& opts = {});

}  // namespace qm::client
