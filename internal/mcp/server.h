// The Model Context Protocol server that an AI agent's app starts as
// `corvale mcp`: JSON-RPC 2.0, one message per line on standard input and
// output. It offers five tools: the owner's machines from the service's
// status document, and machine_info, run_command, read_file and write_file,
// each one agent job that the service runs once a person allows it. Tool
// failures are results with isError set, never JSON-RPC errors.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/daemon/localapi/records.h"
#include "internal/errors/errors.h"
#include "internal/task/mutex.h"

namespace qm::mcp {

// The protocol version answered to a client that names none.
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The longest request line. A write_file request carries up to 1 MiB of
// content, and JSON may spell each byte of it as a 6-byte \u escape; with an
// 8 KiB command, a 1 KiB path (escaped alike) and room for the reason and
// the envelope, 8 MiB takes every request the tools accept.
inline constexpr std::size_t kMaxLine = 8 << 20;
// The line buffer's first size; it grows only for longer lines.
inline constexpr std::size_t kFirstLineBuffer = 64 << 10;

struct ServerConfig {
  // The service's status document (LocalClient::Status).
  std::function<errors::Expected<daemon::Snapshot>()> status;
  // One agent job through the service (LocalClient::LocalJob).
  std::function<errors::Expected<daemon::LocalJobResponse>(const daemon::LocalJobRequest&)> job;
  std::ostream* out = nullptr;
};

class Server {
 public:
  explicit Server(ServerConfig cfg);

  // Reads requests until the end of input, answering each on its own task
  // in the order they finish; waits for every reply before it returns. A
  // read error or a line over kMaxLine ends it with that error.
  errors::Expected<void> Serve(std::istream& in) QM_EXCLUDES(mu_);

 private:
  // A method's result, or its error code and message.
  struct outcome {
    nlohmann::json result;
    int code = 0;
    std::string message;
  };
  outcome handle(const std::string& method, const nlohmann::ordered_json* params) QM_EXCLUDES(mu_);
  // One response line; id is raw JSON.
  void reply(const std::string& id, const outcome& o) QM_EXCLUDES(mu_);
  nlohmann::json call(const std::string& tool, const nlohmann::ordered_json* args) QM_EXCLUDES(mu_);
  nlohmann::json listMachines();

  ServerConfig cfg_;
  task::Mutex mu_;  // each reply is one uninterrupted write
  std::string agent_ QM_GUARDED_BY(mu_);
  task::CondVar idle_;
  std::size_t running_ QM_GUARDED_BY(mu_) = 0;
};

// The display name of an agent app from the name it gives itself.
std::string AgentName(std::string_view client);

// JSON text with <, >, &, U+2028 and U+2029 written as \u escapes inside
// strings, as the server writes all of its JSON.
std::string EscapeForJSON(std::string text);

// The raw JSON of the top-level member "id" of an object's text (the last
// one when repeated), without blanks outside strings; empty when absent.
std::string RawMember(std::string_view object, std::string_view name);

}  // namespace qm::mcp
