// The `wake` and `restart` commands.
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cmd/corvale/commands.h"
#include "internal/boot/boot.h"
#include "internal/client/records/feature_records.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

command::Runner& runner(Env& env) {
  if (!env.sys.runner) env.sys.runner = std::make_shared<command::ExecRunner>();
  return *env.sys.runner;
}

boot::Firmware firmware(Env& env) {
  runner(env);
  return boot::Firmware(env.sys.runner, env.sys.root.empty() ? "/" : env.sys.root);
}

// Restarts now: systemctl where it is, else shutdown.
errors::Expected<void> rebootNow(Env& env) {
  if (runner(env).Run(task::Context(), {"systemctl", "reboot"})) return {};
  auto r = runner(env).Run(task::Context(), {"shutdown", "-r", "now"});
  if (!r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> restartInto(Env& env, const std::string& entry) {
  if ((env.sys.euid ? env.sys.euid() : ::geteuid()) != 0) {
    return errors::Fail("run it as root: `sudo {} restart`", version::kProgramName);
  }
  if (!entry.empty()) {
    if (auto r = firmware(env).SetNext(entry); !r) return r;
  }
  return rebootNow(env);
}

}  // namespace

errors::Expected<void> wakeCmd(Env& env, const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] == "-h" || args[0] == "--help") {
    return errors::Fail(ownText(fmt::format(
        "usage: {} wake <device>\n\nWakes one of your machines that's asleep: another machine on its network, online, "
        "sends it\nthe Wake-on-LAN packet. Wake-on-LAN must be on in its BIOS or network card settings",
        version::kProgramName)));
  }
  auto raw = env.api.Wake(args[0]);
  if (!raw) return std::unexpected(raw.error());
  client::WakeResult w;
  if (auto d = jsonx::Unmarshal(raw->text, w); !d) return std::unexpected(d.error());
  std::string via;
  for (const auto& v : w.via) via += (via.empty() ? "" : ", ") + v.machine;
  env.out << fmt::format("Waking {} through {}. It's usually online within a minute; check with `{} status`.\n",
                         text::Escape(w.machine), text::Escape(via), version::kProgramName);
  return {};
}

errors::Expected<void> restartCmd(Env& env, const std::vector<std::string>& args) {
  const std::string_view p = version::kProgramName;
  auto usage = [p] {
    return errors::Fail(ownText(
        fmt::format("usage: {0} restart [--into <system>]   restart, into another system once (dual boot)\n"
                    "       {0} restart --list             the systems this machine can start",
                    p)));
  };
  if (args.size() == 1 && args[0] == "--list") {
    auto entries = firmware(env).List();
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      env.out << fmt::format("{}  {}{}\n", e.id, e.name, e.current ? "  (running now)" : "");
    }
    return {};
  }
  if (args.empty()) {
    env.out << "Restarting.\n";
    env.out.flush();
    return restartInto(env, "");
  }
  if (args.size() == 2 && args[0] == "--into") {
    auto entries = firmware(env).List();
    if (!entries) return std::unexpected(entries.error());
    const std::string want = lower(args[1]);
    for (const auto& e : *entries) {
      if (lower(e.id) == want || lower(e.name).find(want) != std::string::npos) {
        env.out << fmt::format("Restarting into {}.\n", e.name);
        env.out.flush();
        return restartInto(env, e.id);
      }
    }
    return errors::Fail("no system called {} here; see `{} restart --list`", text::Quote(args[1]), p);
  }
  return usage();
}

}  // namespace qm::corvale
