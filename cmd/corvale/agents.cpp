// The `agents` command: the owner's switch for AI agents on this machine and
// the list of agent requests waiting for someone.
#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

std::string verbOf(std::string_view kind) {
  if (kind == "run") return "run";
  if (kind == "read") return "read";
  if (kind == "write") return "change";
  if (kind == "info") return "look at";
  return "";
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t n = text::DecodeRune(s, i, r);
    if (n == 0) {
      out += "\uFFFD";
      i++;
      continue;
    }
    if (r == '\n' || r == '\t' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159))) {
      out.append(s.substr(i, n));
    } else {
      out += '?';
    }
    i += n;
  }
  return out;
}

std::string indent(std::string_view text, std::string_view prefix) {
  std::string s(text);
  if (s.size() > 2000) s = s.substr(0, 2000) + "\n\u2026";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  std::string out(prefix);
  for (char c : s) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

errors::Expected<void> agentRequests(Env& env) {
  auto list = env.api.AgentRequests();
  if (!list) return std::unexpected(list.error());
  if (list->empty()) {
    env.out << "No agent is waiting for you.\n";
    return {};
  }
  int decidable = 0;
  for (const auto& r : *list) {
    const std::string agent = printable(r.agent), from = printable(r.from), machine = printable(r.machine);
    const std::string verb = verbOf(r.kind);
    if (r.canDecide) {
      std::string origin = r.dashboard ? "(through the dashboard, for " + printable(r.requester) + ")" : "on " + from;
      env.out << fmt::format("{}  {} {} wants to {} on {}\n", r.id, agent, origin, verb, machine);
      decidable++;
    } else {
      env.out << fmt::format(
          "{}  {} on this computer wants to {} on {} (an owner or admin allows it in the dashboard)\n", r.id, agent,
          verb, machine);
    }
    if (!r.reason.empty()) env.out << "    why: " << printable(r.reason) << '\n';
    if (!r.command.empty()) env.out << "    command: " << printable(r.command) << '\n';
    if (!r.path.empty()) env.out << "    file: " << printable(r.path) << '\n';
    if (!r.content.empty()) env.out << "    new contents:\n" << indent(printable(r.content), "      ") << '\n';
  }
  if (decidable > 0) {
    env.out << "\nAllow or deny them in the Quillmere app on this computer (with Windows Hello or Touch ID), or in "
               "the dashboard.\n";
  }
  return {};
}

errors::Expected<void> agentsCmd(Env& env, const std::vector<std::string>& args) {
  const std::string_view p = version::kProgramName;
  auto usage = [p] { return errors::Fail("usage: {} agents [on | off | requests]", p); };
  if (args.size() > 2) return usage();
  if (!args.empty() && (args[0] == "allow" || args[0] == "deny")) {
    return errors::Fail("allow or deny it in the Quillmere app (with Windows Hello or Touch ID) or in the dashboard");
  }
  if (!args.empty()) {
    if (args[0] == "requests") return agentRequests(env);
    if (args[0] != "on" && args[0] != "off") return usage();
    if (args.size() != 1) return usage();
    if (auto r = env.api.SetAgentsOff(args[0] == "off"); !r) return r;
  }
  auto off = env.api.AgentsOff();
  if (!off) return std::unexpected(off.error());
  if (*off) {
    env.out << "AI agents are off on this machine: they can't run commands or touch files here.\n";
  } else {
    env.out << "AI agents may work on this machine, as your workspace allows (Settings → AI agents in the "
               "dashboard).\n"
            << fmt::format("Turn them off here with `{} agents off`.\n", p);
  }
  return {};
}

}  // namespace qm::corvale
