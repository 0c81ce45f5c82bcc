// The `terminal` command: the owner's switch for remote terminal sessions.
#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/version/version.h"

namespace qm::corvale {

errors::Expected<void> terminalCmd(Env& env, const std::vector<std::string>& args) {
  const std::string_view p = version::kProgramName;
  auto usage = [p] { return errors::Fail("usage: {} terminal [on | off]", p); };
  if (args.size() > 1) return usage();
  if (args.size() == 1) {
    if (args[0] == "on" || args[0] == "off") {
      // With the root token when it can be read: turning sessions on takes
      // an administrator.
      if (auto r = env.api.SetTerminalOn(args[0] == "on"); !r) return r;
    } else if (args[0] != "status") {
      return usage();
    }
  }
  auto on = env.api.TerminalOn();
  if (!on) return std::unexpected(on.error());
  if (*on) {
    env.out << "Terminal sessions are on: people your workspace allows can open a shell on this machine from the "
               "dashboard, as any account on it, root included.\n"
            << fmt::format("Every session is recorded. Turn them off here with `{} terminal off`.\n", p);
  } else {
    env.out << "Terminal sessions are off on this machine: nobody can open a shell here from the dashboard.\n"
            << fmt::format("Turn them on with `{} terminal on` (as an administrator).\n", p);
  }
  return {};
}

}  // namespace qm::corvale
