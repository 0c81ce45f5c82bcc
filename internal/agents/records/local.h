// The agent records of the local API: an agent's job for one of the user's
// machines (POST agent/job), its answer, and the agent requests the service
// shows (the status document, GET agent/requests).
#pragma once

#include <string>
#include <tuple>

#include "internal/agents/records/job.h"
#include "internal/clock/time.h"
#include "internal/jsonx/field.h"

namespace qm::agents {

// An agent request awaiting or after a human's decision, as the service
// shows it.
struct AgentRequest {
  std::string id;
  std::string agent;
  std::string machine;
  std::string from;
  std::string kind;
  std::string command;
  std::string path;
  std::string content;
  std::string reason;
  clock::Time at;
  bool canDecide = false;
  std::string requester;
  bool dashboard = false;
  std::string challenge;  // given only to the desktop app
  bool operator==(const AgentRequest&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(
        Field("id", &AgentRequest::id), Field("agent", &AgentRequest::agent), Field("machine", &AgentRequest::machine),
        Field("from", &AgentRequest::from, OmitEmpty), Field("kind", &AgentRequest::kind),
        Field("command", &AgentRequest::command, OmitEmpty), Field("path", &AgentRequest::path, OmitEmpty),
        Field("content", &AgentRequest::content, OmitEmpty), Field("reason", &AgentRequest::reason, OmitEmpty),
        Field("at", &AgentRequest::at), Field("canDecide", &AgentRequest::canDecide),
        Field("requester", &AgentRequest::requester, OmitEmpty),
        Field("dashboard", &AgentRequest::dashboard, OmitEmpty),
        Field("challenge", &AgentRequest::challenge, OmitEmpty));
  }
};

// Body of POST agent/job: a job for a machine ("", "localhost" or "this":
// this machine).
struct LocalJobRequest {
  std::string machine;
  Job job;
  std::string reason;
  std::string agent;
  bool operator==(const LocalJobRequest&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("machine", &LocalJobRequest::machine), Field("job", &LocalJobRequest::job),
                           Field("reason", &LocalJobRequest::reason, OmitEmpty),
                           Field("agent", &LocalJobRequest::agent, OmitEmpty));
  }
};

// Answer of POST agent/job.
struct LocalJobResponse {
  std::string machine;
  std::string denied;  // why the job did not run
  Result result;
  bool operator==(const LocalJobResponse&) const = default;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("machine", &LocalJobResponse::machine),
                           Field("denied", &LocalJobResponse::denied, OmitEmpty),
                           Field("result", &LocalJobResponse::result));
  }
};

}  // namespace qm::agents
