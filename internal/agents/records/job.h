// Agent jobs: one piece of work that an AI agent asks a machine to do, and
// its outcome. Shared by the control client, the service and its local API.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/jsonx/field.h"

namespace qm::agents {

// The kinds of job, in this order.
inline constexpr std::array<std::string_view, 4> Kinds = {"info", "run", "read", "write"};

bool ValidKind(std::string_view kind);

struct Job {
  std::string id;
  std::string kind;     // one of Kinds
  std::string command;  // the shell command of a "run" job
  std::string path;     // the file of a "read" or "write" job
  std::string content;  // what a "write" job writes
  int timeoutSeconds = 0;
  std::string from;  // mesh IPv4 address of the asking machine
  bool operator==(const Job&) const = default;

  // How long a "run" or "info" job may take: timeoutSeconds, 60 s when it is
  // 0 or negative, at most 600 s.
  std::chrono::seconds TimeLimit() const;

  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("id", &Job::id), Field("kind", &Job::kind),
                           Field("command", &Job::command, OmitEmpty), Field("path", &Job::path, OmitEmpty),
                           Field("content", &Job::content, OmitEmpty),
                           Field("timeoutSeconds", &Job::timeoutSeconds, OmitEmpty),
                           Field("from", &Job::from, OmitEmpty));
  }
};

struct Result {
  int exitCode = 0;    // -1 when the job did not run, failed or was killed
  std::string output;  // standard output, the file read, or a confirmation
  std::string errors;  // standard error of a command
  bool truncated = false;
  std::string error;  // why the job failed or was refused
  std::int64_t durationMs = 0;
  bool operator==(const Result&) const = default;

  static constexpr auto jsonFields() {
    using jsonx::Field;
    using jsonx::OmitEmpty;
    return std::make_tuple(Field("exitCode", &Result::exitCode), Field("output", &Result::output, OmitEmpty),
                           Field("errors", &Result::errors, OmitEmpty),
                           Field("truncated", &Result::truncated, OmitEmpty), Field("error", &Result::error, OmitEmpty),
                           Field("durationMs", &Result::durationMs));
  }
};

}  // namespace qm::agents
