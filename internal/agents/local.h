// Pieces of the local road of agent jobs: finding the target among the
// user's own machines and the audit log of local decisions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agents/records/job.h"
#include "internal/client/records/feature_records.h"
#include "internal/client/records/records.h"
#include "internal/clock/time.h"
#include "internal/errors/errors.h"
#include "internal/jsonx/field.h"

namespace qm::agents {

// The peer job port on a node's mesh address.
inline constexpr int kPeerJobPort = 41119;

// The machine a local job is for.
struct Target {
  client::Peer peer;
  bool self = false;
};

// Finds the machine called `name` (a name, fully qualified name, host name
// or mesh IPv4 address; empty, "localhost" and "this" mean this machine)
// among this machine and the peers of the same user.
errors::Expected<Target> FindOwn(std::string_view name, const client::Status& status);

// One line of the audit log "agent-log.jsonl" (members in name order).
struct AuditLine {
  std::string agent;
  clock::Time at;
  std::string command;
  std::string decision;
  std::int64_t durationMs = 0;
  std::string error;
  int exitCode = 0;
  std::string kind;
  std::string machine;
  std::string path;
  std::string reason;
  bool operator==(const AuditLine&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("agent", &AuditLine::agent), Field("at", &AuditLine::at),
                           Field("command", &AuditLine::command), Field("decision", &AuditLine::decision),
                           Field("durationMs", &AuditLine::durationMs), Field("error", &AuditLine::error),
                           Field("exitCode", &AuditLine::exitCode), Field("kind", &AuditLine::kind),
                           Field("machine", &AuditLine::machine), Field("path", &AuditLine::path),
                           Field("reason", &AuditLine::reason));
  }
};

inline constexpr std::string_view kAuditFile = "agent-log.jsonl";
inline constexpr std::int64_t kAuditMaxBytes = 5 << 20;

// Appends one line (mode 0600); a file over maxBytes is first moved to
// "<path>.1". Failures are ignored: the log never stops a job.
void AppendAudit(const std::string& path, const AuditLine& line, std::int64_t maxBytes = kAuditMaxBytes);

}  // namespace qm::agents
