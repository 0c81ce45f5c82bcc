// The routing flags of `up` and `set`, and the `set` command.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "cmd/corvale/commands.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

RouteFlags routeFlags(cli::FlagSet& fs) {
  RouteFlags f;
  f.fs = &fs;
  f.advertiseRoutes = fs.String("advertise-routes", "",
                                "subnets to route for the corvale, comma-separated (e.g. \"192.168.1.0/24\"); \"\" "
                                "stops (an admin approves them in the dashboard; Linux, macOS or Windows with the "
                                "default engine)");
  f.advertiseExitNode = fs.Bool("advertise-exit-node", false,
                                "offer this machine as an exit node for the corvale (Linux, macOS or Windows with "
                                "the default engine)");
  f.exitNode = fs.String("exit-node", "",
                         "send internet traffic through this machine (its name or corvale address); \"\" goes direct");
  f.acceptRoutes = fs.Bool("accept-routes", true, "use subnets other machines route");
  f.exitNodeStrict = fs.Bool("exit-node-strict", false,
                             "block internet traffic while the chosen exit node can't be used, instead of sending it "
                             "out directly");
  return f;
}

errors::Expected<bool> RouteFlags::apply(client::Prefs& p) const {
  bool any = false;
  for (auto name : {"advertise-routes", "advertise-exit-node", "exit-node", "accept-routes", "exit-node-strict"}) {
    any = any || fs->IsGiven(name);
  }
  if (!any) return false;
  if (fs->IsGiven("advertise-routes")) {
    auto routes = client::ParseRoutes(*advertiseRoutes);
    if (!routes) return std::unexpected(routes.error());
    p.advertiseRoutes = *routes;
  }
  if (fs->IsGiven("advertise-exit-node")) p.advertiseExitNode = *advertiseExitNode;
  if (fs->IsGiven("exit-node")) {
    std::string_view v = *exitNode;
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    while (!v.empty() && space(v.front())) v.remove_prefix(1);
    while (!v.empty() && space(v.back())) v.remove_suffix(1);
    p.exitNode = std::string(v);
  }
  if (fs->IsGiven("accept-routes")) p.rejectRoutes = !*acceptRoutes;
  if (fs->IsGiven("exit-node-strict")) p.exitNodeStrict = *exitNodeStrict;
  return true;
}

errors::Expected<std::pair<client::Prefs, bool>> saveRouting(Env& env, const RouteFlags& flags, bool viaService,
                                                             const std::string& stateDir) {
  client::Prefs prefs;
  if (viaService) {
    auto p = env.api.Routing();
    if (!p) return std::unexpected(p.error());
    prefs = *p;
  } else {
    auto p = client::LoadPrefs(stateDir);
    if (p.error) return std::unexpected(*p.error);
    prefs = p.value;
  }
  auto changed = flags.apply(prefs);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::make_pair(prefs, false);
  if (viaService) {
    auto p = env.api.SetRouting(prefs);
    if (!p) return std::unexpected(p.error());
    return std::make_pair(*p, true);
  }
  if (auto r = client::SavePrefs(stateDir, prefs); !r) return std::unexpected(r.error());
  return std::make_pair(prefs, true);
}

errors::Expected<void> noArguments(const cli::FlagSet& fs) {
  if (fs.Args().empty()) return {};
  return errors::Fail(
      "unexpected argument \"{}\": a switch takes a value only after = (like --accept-routes=false)",
      fs.Args().front());
}

std::optional<errors::Expected<void>> helpAsked(Env& env, const std::vector<std::string>& args, std::string_view help) {
  if (args.empty() || (args[0] != "-h" && args[0] != "--help")) return std::nullopt;
  env.err << fmt::format(fmt::runtime(help), version::kProgramName);
  return std::unexpected(cli::ErrHelp);
}

errors::Expected<void> setCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "set");
  CommonFlags c = commonFlags(f.fs);
  RouteFlags rf = routeFlags(f.fs);
  if (auto r = f.fs.Parse(args); !r) return r;
  if (auto r = noArguments(f.fs); !r) return r;
  bool via = useDaemon(env, f.fs, {"state-dir"});
  auto saved = saveRouting(env, rf, via, *c.stateDir);
  if (!saved) return std::unexpected(saved.error());
  const auto& [p, didSave] = *saved;
  if (!didSave) env.out << "Nothing to change. Current settings:\n";
  auto line = [&](std::string_view label, const std::string& value) {
    env.out << fmt::format("  {:<20} {}\n", label, value);
  };
  line("advertise routes", p.advertiseRoutes.empty() ? "none" : fmt::format("{}", fmt::join(p.advertiseRoutes, ", ")));
  line("advertise exit node", p.advertiseExitNode ? "true" : "false");
  line("exit node", p.exitNode.empty() ? "none" : fmt::format("{}", text::Escaped(p.exitNode)));
  line("exit node strict", p.exitNodeStrict ? "true" : "false");
  line("accept routes", p.rejectRoutes ? "false" : "true");
  if (didSave && (!p.advertiseRoutes.empty() || p.advertiseExitNode)) {
    env.out << "\nApprove the routes on the Routes page in the dashboard to start using them.\n";
  }
  return {};
}

}  // namespace qm::corvale
