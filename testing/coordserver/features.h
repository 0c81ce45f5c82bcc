// The feature calls of the test coordination server: machine certificates
// from a small certificate authority, power tasks and wake requests, agent
// jobs and agent requests, the approver key, remote-screen links, the
// clipboard and remote-screen sessions, drops and emergency reports. Every
// feature call is recorded as it arrived, so tests can check paths and
// bodies byte for byte; a canned answer replaces the built-in one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/records/job.h"
#include "internal/agents/records/requests.h"
#include "internal/approver/records.h"
#include "internal/client/records/feature_records.h"
#include "internal/client/records/records.h"
#include "internal/drop/records.h"
#include "internal/netio/http_server.h"
#include "testing/coordserver/server.h"

namespace qm::coordtest {

// One feature call as it arrived.
struct FeatureCall {
  std::string node;    // the calling machine's id
  std::string method;  // "GET" or "POST"
  std::string target;  // path and query as sent, escapes and all
  std::string body;
};

// The feature state of one server. Its operations take the server's lock.
class Features {
 public:
  explicit Features(std::shared_ptr<Server::Impl> impl) : impl_(std::move(impl)) {}

  // Certificates. The authority's certificate (PEM).
  std::string CACertPEM() const;
  // How long issued certificates are valid from now (default 90 days).
  void SetCertValidity(std::chrono::seconds validity);
  // Every job answers "pending" this many times before it is done (< 0:
  // forever).
  void SetCertPending(int times);
  // Jobs fail with this text (empty: they succeed).
  void SetCertFailure(std::string error);
  // Done jobs carry text without any PEM block.
  void SetCertGarbage(bool on);
  std::uint64_t CertRequests() const;
  std::uint64_t CertPolls() const;

  // Power tasks: the task gets an id, which goes into the node's features
  // behind the prefix ("wake:" or "restart:").
  std::string AddPowerTask(const std::string& nodeID, const std::string& prefix, client::PowerTask task);
  // The outcomes reported: task id → error text ("" for success).
  std::map<std::string, std::string> PowerResults() const;
  // The LAN peers a node's map names.
  void SetLANPeers(const std::string& nodeID, std::vector<std::string> addrs);

  // Agent jobs a machine may fetch, and the results reported.
  void AddJob(const agents::Job& job);
  std::map<std::string, agents::Result> JobResults() const;
  std::map<std::string, agents::LocalRequest> Requests() const;
  // A machine's approver key, as if its app had sent it: it counts only once
  // active (confirmed, or vouched for by an active key of the same user
  // through POST /machine/approver/vouch).
  void SetApproverKey(const std::string& nodeID, approver::Key key);
  // The user confirms a machine's key in the dashboard: only the user's
  // first key (no other machine of the user has an active one). False when
  // refused.
  bool ConfirmApprover(const std::string& nodeID);
  // A person decides a pending request in the dashboard; false when there
  // is no such pending request.
  bool DecideInDashboard(const std::string& requestID, bool allow, const std::string& person);
  // The machine that a remote-screen id names.
  void SetRemote(const std::string& remoteID, const std::string& nodeID);
  // A copy made in the dashboard.
  void AddWebClip(const std::string& id, drop::WebClip clip);
  // The answer to remote-session reports.
  void SetSessionAnswer(bool end, std::string reason);

  // Replaces the answer to calls whose target (path and query) is this.
  void SetAnswer(std::string method, std::string target, int status, std::string body);
  std::vector<FeatureCall> Calls() const;

  struct state;

 private:
  std::shared_ptr<Server::Impl> impl_;
};

}  // namespace qm::coordtest
