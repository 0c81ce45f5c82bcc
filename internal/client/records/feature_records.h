// Records of the coordination server's feature calls: power tasks and wake
// requests, agent requests, the approver key, remote-screen links, the
// clipboard and remote-screen sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agentjob/job.h"
#include "internal/approver/records.h"
#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::client {

// A power task: a machine to wake, or a restart of this one.
struct PowerTask {
  std::string kind;
  std::string machine;
  std::vector<std::string> macs;
  std::vector<std::string> networks;  // IPv4 prefixes on which to send
  std::string entry;                  // boot entry for a restart
  std::string entryName;
  bool operator==(const PowerTask&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("kind", &PowerTask::kind), Field("machine", &PowerTask::machine, OmitEmpty),
                           Field("macs", &PowerTask::macs, OmitEmpty), Field("networks", &PowerTask::networks, OmitEmpty),
                           Field("entry", &PowerTask::entry, OmitEmpty),
                           Field("entryName", &PowerTask::entryName, OmitEmpty));
  }
};

struct WakeVia {
  std::string machine;
  std::string state;
  bool operator==(const WakeVia&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("machine", &WakeVia::machine), jsonx::Field("state", &WakeVia::state));
  }
};

// The answer of a wake request.
struct WakeResult {
  std::string id;
  std::string machine;
  std::vector<WakeVia> via;
  bool operator==(const WakeResult&) const = default;
  static constexpr auto jsonFields() {
    return std::make_tuple(jsonx::Field("id", &WakeResult::id), jsonx::Field("machine", &WakeResult::machine),
                           jsonx::Field("via", &WakeResult::via));
  }
};

// A new agent request: the job's members, then the machine and why.
struct NewLocalRequest : agentjob::Job {
  std::string machineId;
  std::string reason;
  std::string agent;
  bool operator==(const NewLocalRequest&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::tuple_cat(agentjob::Job::jsonFields(),
                          std::make_tuple(Field("machineId", &NewLocalRequest::machineId),
                                          Field("reason", &NewLocalRequest::reason, OmitEmpty),
                                          Field("agent", &NewLocalRequest::agent, OmitEmpty)));
  }
};

// An agent request as the coordination server keeps it.
struct LocalRequest : agentjob::Job {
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
        agentjob::Job::jsonFields(),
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

// The machine behind a remote-screen id.
struct RemoteHost {
  std::string name;
  std::string ipv4;
  std::string os;
  bool online = false;
  bool operator==(const RemoteHost&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("name", &RemoteHost::name), Field("ipv4", &RemoteHost::ipv4),
                           Field("os", &RemoteHost::os), Field("online", &RemoteHost::online));
  }
};

}  // namespace qm::client
