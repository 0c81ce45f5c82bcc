#include "cmd/corvale/dispatch.h"

#include <map>
#include <ostream>

#include "cmd/corvale/clipdrop.h"
#include "cmd/corvale/commands.h"
#include "cmd/corvale/lockdown.h"
#include "internal/cli/flags.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

const std::string_view kUsage =
    "Usage: corvale <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  up       register (browser login, or --auth-key) and keep the tunnel in sync\n"
    "  run      keep the tunnel in sync using saved state\n"
    "  status   show this machine and its peers\n"
    "  down     disconnect (the machine stays registered)\n"
    "  logout   disconnect and forget this machine's login\n"
    "  serve    host a service port for the corvale (see Services in the dashboard)\n"
    "  set      subnet routes and exit nodes (--advertise-routes, --exit-node, ...)\n"
    "  cert     get an HTTPS certificate for this machine's name (renewed automatically)\n"
    "  agents   on|off: whether AI agents may run commands on this machine\n"
    "  terminal on|off: whether the dashboard may open a recorded shell on this machine\n"
    "  drop     send files to another of your devices: drop <file>... <device>\n"
    "  wake     wake one of your machines that's asleep (Wake-on-LAN through a machine on its network)\n"
    "  lockdown on|confirm|off|status: close this server to the internet except for Quillmere (Linux)\n"
    "  emergency  open <host> --key qmk_…: open SSH on a locked-down server when Quillmere is down; rotate: new key\n"
    "  lock     status|init|add|remove|sign|disable: device signing (devices connect only to signed devices)\n"
    "  restart  restart this machine, into another system once with --into (dual boot); --list shows them\n"
    "  clipboard  share the clipboard with your other computers (Linux; --install to start it with each session)\n"
    "             copy: send what's piped in; paste: print the latest copy (servers, no desktop needed)\n"
    "  daemon   run the background service the tray app talks to\n"
    "  service  install|uninstall|status the Windows service (administrator)\n"
    "  version  print the client version\n"
    "\n"
    "Run \"corvale <command> -h\" for a command's flags.\n";

void PrintUsage(std::ostream& err) {
  const std::string_view from = "corvale ";
  const std::string to = std::string(version::kProgramName) + " ";
  std::string text(kUsage);
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  err << text;
}

namespace {

errors::Expected<void> refuse(std::string_view why) { return errors::Fail("{}", why); }

const std::map<std::string, Handler, std::less<>>& commandTable() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"up", upCmd},
      {"run", runCmd},
      {"status", statusCmd},
      {"down", downCmd},
      {"logout", logoutCmd},
      {"serve", serveCmd},
      {"set", setCmd},
      {"cert", certCmd},
      {"agents", agentsCmd},
      {"terminal", terminalCmd},
      {"drop", dropCmd},
      {"wake", wakeCmd},
      {"lockdown", lockdownCmd},
      {"emergency", emergencyCmd},
      {"lock", lockCmd},
      {"restart", restartCmd},
      {"clipboard", clipboardCmd},
      {"clip", clipboardCmd},
      {"daemon", daemonCmd},
      {"service", serviceCmd},
      {"mcp", mcpCmd},
      {"uninstall", uninstallCmd},
      {"rescue", rescueCmd},
      {std::string(kUndoCommand), lockdownUndoCmd},
      {"store-setup", [](Env&, const auto&) { return refuse("store-setup is for the Microsoft Store app on Windows"); }},
      {"input-helper", [](Env&, const auto&) { return refuse("the input helper is for Windows"); }},
  };
  return table;
}

}  // namespace

int Main(Env& env, const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(env.err);
    return 2;
  }
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    PrintUsage(env.err);
    return 0;
  }
  if (word == "version" || word == "--version") {
    env.out << version::kProgramName << ' ' << version::kVersion << '\n';
    return 0;
  }
  const auto& table = commandTable();
  auto it = table.find(word);
  if (it == table.end()) {
    env.err << version::kProgramName << ": unknown command " << text::Quote(word) << "\n\n";
    PrintUsage(env.err);
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  auto result = it->second(env, rest);
  int status = cli::ExitStatus(result);
  // Error texts carry what servers and peers said: escaped like every value,
  // but for the program's own.
  if (status == 1) {
    const std::string& msg = result.error().message();
    env.err << version::kProgramName << ": " << (result.error().As<OwnText>() ? msg : text::Escape(msg)) << '\n';
  }
  env.out.flush();
  return status;
}

}  // namespace qm::corvale
