// Agent requests and the approver key as the coordination server keeps
// them: the records of its agent calls.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "internal/agents/records/job.h"
#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::agents {

// A new agent request: the job's members, then the machine and why.
struct NewLocalRequest : Job {
  std::string machineId;
  std::string reason;
  std::string agent;
  bool operator==(const NewLocalRequest&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::tuple_cat(Job::jsonFields(),
                          std::make_tuple(Field("machineId", &NewLocalRequest::machineId),
                                          Field("reason", &NewLocalRequest::reason, OmitEmpty),
                                          Field("agent", &NewLocalRequest::agent, OmitEmpty)));
  }
};

// An agent request as the coordination server keeps it.
struct LocalRequest : Job {
  std::string machineId;
  std::string machine;
  std::string via;
  std::string reason;
  std::string agent;
  std::string requester;
  std::string state;  // "pending" while it waits for a decision
  std::string decidedBy;
  std::string decidedOn;
  clock::Time createdAt;
  bool local = false;
  std::string challenge;
  bool operator==(const LocalRequest&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::tuple_cat(
        Job::jsonFields(),
        std::make_tuple(Field("machineId", &LocalRequest::machineId), Field("machine", &LocalRequest::machine),
                        Field("via", &LocalRequest::via), Field("reason", &LocalRequest::reason, OmitEmpty),
                        Field("agent", &LocalRequest::agent, OmitEmpty), Field("requester", &LocalRequest::requester),
                        Field("state", &LocalRequest::state), Field("decidedBy", &LocalRequest::decidedBy, OmitEmpty),
                        Field("decidedOn", &LocalRequest::decidedOn, OmitEmpty),
                        Field("createdAt", &LocalRequest::createdAt), Field("local", &LocalRequest::local, OmitEmpty),
                        Field("challenge", &LocalRequest::challenge, OmitEmpty)));
  }
};

struct ApproverKeyInfo {
  std::string format;
  std::string fingerprint;
  bool confirmed = false;
  clock::Time addedAt;
  std::optional<clock::Time> activeAt;
  std::string vouchedBy;
  bool operator==(const ApproverKeyInfo&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("format", &ApproverKeyInfo::format),
                           Field("fingerprint", &ApproverKeyInfo::fingerprint),
                           Field("confirmed", &ApproverKeyInfo::confirmed), Field("addedAt", &ApproverKeyInfo::addedAt),
                           Field("activeAt", &ApproverKeyInfo::activeAt, OmitEmpty),
                           Field("vouchedBy", &ApproverKeyInfo::vouchedBy, OmitEmpty));
  }
};

// This machine's approver key as the coordination server sees it.
struct ApproverStatus {
  std::optional<ApproverKeyInfo> key;  // null when there is none
  bool eligible = false;
  std::string why;
  bool deviceOnly = false;
  bool operator==(const ApproverStatus&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("key", &ApproverStatus::key), Field("eligible", &ApproverStatus::eligible),
                           Field("why", &ApproverStatus::why, OmitEmpty),
                           Field("deviceOnly", &ApproverStatus::deviceOnly));
  }
};

// Another machine's approver key waiting to be vouched for.
struct PendingApprover {
  std::string id;
  std::string name;
  std::string os;
  std::string format;
  std::string fingerprint;
  clock::Time addedAt;
  std::string addedBy;
  bool operator==(const PendingApprover&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("id", &PendingApprover::id), Field("name", &PendingApprover::name),
                           Field("os", &PendingApprover::os, OmitEmpty), Field("format", &PendingApprover::format),
                           Field("fingerprint", &PendingApprover::fingerprint),
                           Field("addedAt", &PendingApprover::addedAt),
                           Field("addedBy", &PendingApprover::addedBy, OmitEmpty));
  }
};

}  // namespace qm::agents
