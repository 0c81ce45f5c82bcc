#include "internal/mcp/server.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/daemon/localapi/localclient.h"
#include "internal/jsonx/jsonx.h"
#include "internal/mcp/tools.h"
#include "internal/task/group.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view kNotRunning = "The Quillmere service isn't running on this computer.";

// Every argument any tool takes.
struct toolArgs {
  std::string machine, command, path, content, reason;
  int timeoutSeconds = 0;
  static constexpr auto jsonFields() {
    using jsonx::Field;
    return std::make_tuple(Field("machine", &toolArgs::machine), Field("command", &toolArgs::command),
                           Field("path", &toolArgs::path), Field("content", &toolArgs::content),
                           Field("reason", &toolArgs::reason), Field("timeoutSeconds", &toolArgs::timeoutSeconds));
  }
};

template <class J>
std::string encode(const J& j, int indent = -1) {
  return EscapeForJSON(j.dump(indent, ' ', false, J::error_handler_t::replace));
}

json toolResult(std::string text, bool isError) {
  json r = {{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}};
  if (isError) r["isError"] = true;
  return r;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// The end of the JSON string that starts at i.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') i++;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// The end of the JSON value that starts at i (the text is valid JSON).
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) i++;
  return i;
}

// The value without blanks outside its strings.
std::string compact(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '"') {
      std::size_t end = skipString(v, i);
      out.append(v.substr(i, end - i));
      i = end;
    } else {
      if (v[i] != ' ' && v[i] != '\t' && v[i] != '\n' && v[i] != '\r') out += v[i];
      i++;
    }
  }
  return out;
}

std::string durationText(std::int64_t ms) { return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0); }

// What the agent learns of a job's outcome.
json localJobView(const agents::Job& job, const daemon::LocalJobResponse& resp) {
  json v = {{"machine", resp.machine}, {"kind", job.kind}};
  if (!job.command.empty()) v["command"] = job.command;
  if (!job.path.empty()) v["path"] = job.path;
  if (!resp.denied.empty()) {
    v["state"] = "denied";
    v["meaning"] = "The person didn't allow it. Don't retry it unchanged; ask them what they'd prefer.";
    return v;
  }
  const auto& r = resp.result;
  v["state"] = "done";
  v["exitCode"] = r.exitCode;
  if (!r.error.empty()) {
    v["meaning"] = "It couldn't run.";
    v["error"] = r.error;
  } else if (r.exitCode != 0) {
    v["meaning"] = fmt::format("It ran and failed (exit code {}).", r.exitCode);
  } else {
    v["meaning"] = "Done.";
  }
  if (!r.output.empty()) v["output"] = r.output;
  if (!r.errors.empty()) v["errors"] = r.errors;
  if (r.truncated) v["truncated"] = "The output was cut at the size limit.";
  v["took"] = durationText(r.durationMs);
  return v;
}

std::string failureText(const errors::Error& e) {
  if (e.Is(daemon::ErrNotRunning)) return std::string(kNotRunning);
  return e.message();
}

}  // namespace

std::string EscapeForJSON(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string RawMember(std::string_view s, std::string_view name) {
  std::string found;
  std::size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return found;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    std::size_t keyEnd = skipString(s, i);
    auto key = json::parse(s.substr(i, keyEnd - i), nullptr, false);
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    std::size_t valueEnd = skipValue(s, i);
    if (key.is_string() && key.get<std::string>() == name) found = compact(s.substr(i, valueEnd - i));
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return found;
}

std::string AgentName(std::string_view client) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"claude-code", "Claude Code"}, {"claude code", "Claude Code"}, {"claude", "Claude"},
      {"cursor", "Cursor"},           {"codex", "Codex"},             {"vscode", "VS Code"},
      {"visual studio code", "VS Code"}, {"windsurf", "Windsurf"},    {"lm studio", "LM Studio"},
      {"lmstudio", "LM Studio"},      {"goose", "Goose"},             {"open-webui", "Open WebUI"},
      {"open webui", "Open WebUI"},   {"opencode", "OpenCode"},       {"gemini", "Gemini CLI"},
      {"continue", "Continue"},
  };
  const std::string l = lower(client);
  for (const auto& [key, shown] : names) {
    if (l.find(key) != std::string::npos) return std::string(shown);
  }
  if (!client.empty() && client.size() <= 40) return std::string(client);
  return "An agent";
}

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {}

void Server::reply(const std::string& id, const outcome& o) {
  // Members in sorted order: error, id, jsonrpc, result.
  std::string line;
  if (o.code != 0) {
    line = R"({"error":)" + encode(json{{"code", o.code}, {"message", o.message}}) + R"(,"id":)" + EscapeForJSON(id) +
           R"(,"jsonrpc":"2.0"})";
  } else {
    line = R"({"id":)" + EscapeForJSON(id) + R"(,"jsonrpc":"2.0","result":)" + encode(o.result) + "}";
  }
  line += '\n';
  task::MutexLock lock(mu_);
  cfg_.out->write(line.data(), static_cast<std::streamsize>(line.size()));
  cfg_.out->flush();
}

Server::outcome Server::handle(const std::string& method, const jsonx::Json* params) {
  if (method == "ping") return {json::object()};
  if (method == "initialize") {
    std::string version, client;
    if (params != nullptr && params->is_object()) {
      if (auto v = params->find("protocolVersion"); v != params->end() && v->is_string()) version = *v;
      if (auto ci = params->find("clientInfo"); ci != params->end() && ci->is_object()) {
        if (auto n = ci->find("name"); n != ci->end() && n->is_string()) client = *n;
      }
    }
    {
      task::MutexLock lock(mu_);
      agent_ = AgentName(client);
    }
    return {json{{"protocolVersion", version.empty() ? std::string(kDefaultProtocolVersion) : version},
                 {"capabilities", {{"tools", json::object()}}},
                 {"serverInfo", {{"name", std::string(version::kProgramName)}, {"title", "Quillmere"},
                                 {"version", std::string(version::kVersion)}}},
                 {"instructions", std::string(kInstructions)}}};
  }
  if (method == "tools/list") return {json{{"tools", ToolTable()}}};
  if (method == "tools/call") {
    if (params == nullptr || !params->is_object()) return {nullptr, -32602, "bad params"};
    std::string name;
    const jsonx::Json* args = nullptr;
    if (auto n = params->find("name"); n != params->end()) {
      if (!n->is_string()) return {nullptr, -32602, "bad params"};
      name = *n;
    }
    if (auto a = params->find("arguments"); a != params->end()) args = &*a;
    return {call(name, args)};
  }
  return {nullptr, -32601, "method not found: " + method};
}

json Server::call(const std::string& tool, const jsonx::Json* rawArgs) {
  toolArgs a;
  if (rawArgs != nullptr) {
    if (auto d = jsonx::FromJson(*rawArgs, a); !d) {
      return toolResult("bad arguments: " + d.error().message(), true);
    }
  }
  if (tool == "list_machines") return listMachines();
  std::string kind;
  if (tool == "read_file") kind = "read";
  else if (tool == "write_file") kind = "write";
  else if (tool == "run_command") kind = "run";
  else if (tool == "machine_info") kind = "info";
  else return toolResult("unknown tool " + tool, true);

  if ((kind == "read" || kind == "write") && text::TrimSpace(a.path).empty()) return toolResult("path is required", true);
  if (kind == "run" && text::TrimSpace(a.command).empty()) return toolResult("command is required", true);
  const std::string reason(text::TrimSpace(a.reason));
  if (kind != "info" && reason.size() < 3) return toolResult("give a reason: the person allowing it reads it", true);
  if (a.command.size() > 8192 || a.path.size() > 1024 || a.content.size() > 1048576) {
    return toolResult("too long: commands up to 8 KB, files up to 1 MB", true);
  }
  daemon::LocalJobRequest req;
  req.machine = a.machine;
  req.job.kind = kind;
  req.job.command = a.command;
  req.job.path = a.path;
  req.job.content = a.content;
  req.job.timeoutSeconds = a.timeoutSeconds;
  req.reason = reason;
  {
    task::MutexLock lock(mu_);
    req.agent = agent_;
  }
  auto resp = cfg_.job(req);
  if (!resp) return toolResult(failureText(resp.error()), true);
  return toolResult(encode(localJobView(req.job, *resp), 2), false);
}

json Server::listMachines() {
  auto st = cfg_.status();
  if (!st) return toolResult(failureText(st.error()), true);
  if (!st->self) return toolResult("This computer isn't signed in to Quillmere.", true);
  // Machine entries keep their own member order.
  nlohmann::ordered_json machines = nlohmann::ordered_json::array();
  machines.push_back({{"name", st->self->name}, {"address", st->self->ipv4}, {"online", true}, {"note", "this computer"}});
  const std::string user = lower(st->self->user);
  if (!user.empty()) {
    for (const auto& p : st->peers) {
      if (lower(p.user) != user) continue;
      nlohmann::ordered_json m = {{"name", p.name}, {"address", p.ipv4}};
      if (!p.os.empty()) m["os"] = p.os;
      m["online"] = p.online;
      machines.push_back(std::move(m));
    }
  }
  std::string level;
  for (const auto& f : st->features) {
    if (f == "agent-level:look" || f == "agent-level:ask") {
      level = f.substr(std::string_view("agent-level:").size());
      break;
    }
  }
  std::string allowed = "The workspace doesn't let agents work on this computer.";
  if (level == "look") allowed = "Looking only (machine_info), as the workspace set it. Each machine follows its own setting.";
  if (level == "ask") allowed = "Commands and files too, each allowed by the person first.";
  nlohmann::ordered_json body;
  body["allowed"] = allowed;
  body["machines"] = std::move(machines);
  body["note"] =
      "Only this person's own computers are here. Servers and other people's machines are reached through the "
      "dashboard's agent connection.";
  return toolResult(encode(body, 2), false);
}

errors::Expected<void> Server::Serve(std::istream& in) {
  task::Group tasks;
  std::optional<errors::Error> failed;
  std::string line;
  line.reserve(kFirstLineBuffer);
  std::vector<char> chunk(kFirstLineBuffer);
  for (;;) {
    line.clear();
    bool end = false;
    for (;;) {
      in.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto n = static_cast<std::size_t>(in.gcount());
      bool more = false;
      if (in.bad()) {
        failed = errors::Errorf("mcp: read standard input");
        break;
      }
      if (in.eof()) {  // the last line, without a line break
        line.append(chunk.data(), n);
        end = true;
      } else if (in.fail()) {  // the chunk is full and the line goes on
        line.append(chunk.data(), n);
        in.clear();
        more = true;
      } else {
        line.append(chunk.data(), n - 1);  // n counts the line break
      }
      if (line.size() > kMaxLine) {
        failed = errors::Errorf("mcp: a line longer than {} bytes", kMaxLine);
        break;
      }
      if (end || !more) break;
    }
    if (failed) break;
    std::string_view msg = text::TrimSpace(line);
    if (!msg.empty()) {
      auto j = jsonx::Json::parse(msg, nullptr, false);
      bool ok = j.is_object();
      auto m = ok ? j.find("method") : j.end();
      auto id = ok ? j.find("id") : j.end();
      if (ok) {
        if (auto v = j.find("jsonrpc"); v != j.end() && !v->is_string() && !v->is_null()) ok = false;
        if (m != j.end() && !m->is_string() && !m->is_null()) ok = false;
      }
      if (!ok) {
        reply("null", {nullptr, -32700, "parse error"});
      } else if (m != j.end() && m->is_string() && !m->get<std::string>().empty() && id != j.end()) {
        std::string rawID = RawMember(msg, "id");
        std::string method = *m;
        std::optional<jsonx::Json> params;
        if (auto p = j.find("params"); p != j.end()) params = *p;
        {
          task::MutexLock lock(mu_);
          running_++;
        }
        tasks.Go([this, rawID, method, params](const task::Context&) {
          reply(rawID, handle(method, params ? &*params : nullptr));
          task::MutexLock lock(mu_);
          if (--running_ == 0) idle_.NotifyAll();
        });
      }
    }
    if (end) break;
  }
  {
    task::UniqueLock lock(mu_);
    idle_.Wait(lock, [this]() QM_REQUIRES(mu_) { return running_ == 0; });
  }
  tasks.Stop();
  if (failed) return errors::Fail(*failed);
  return {};
}

}  // namespace qm::mcp
