// The lock command: device signing through the service's lock route.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/corvale/commands.h"
#include "internal/client/records/lockview.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

using version::kProgramName;

errors::Expected<void> usage() {
  return errors::Fail(ownText(fmt::format(
      "usage: {0} lock status\n       {0} lock init [--yes] [lk:... more keys to trust]\n       {0} lock add "
      "lk:...\n       {0} lock remove lk:...\n       {0} lock sign <device>...\n       {0} lock disable "
      "<disablement secret>",
      kProgramName)));
}

bool root(const Env& env) { return (env.sys.euid ? env.sys.euid() : ::geteuid()) == 0; }

errors::Expected<void> needsSudo(std::string_view words) {
  return errors::Fail("run it with sudo: `sudo {} lock {}`", kProgramName, words);
}

// Names and keys from the service, escaped like every value the command
// prints.
std::string esc(std::string_view s) { return text::Escape(s); }
std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(esc(s));
  return fmt::format("{}", fmt::join(out, sep));
}

errors::Expected<client::LockStatus> getStatus(Env& env) {
  auto raw = env.api.LockStatus();
  if (!raw) return std::unexpected(raw.error());
  client::LockStatus s;
  if (auto r = jsonx::Unmarshal(raw->text, s); !r) return std::unexpected(r.error());
  return s;
}

void printMachines(std::ostream& out, const client::LockStatus& s) {
  if (!s.waiting.empty()) {
    out << "\nWaiting for a signature (locked devices don't connect to them):\n";
    for (const auto& n : s.waiting) out << "  " << esc(n) << "\n";
    out << fmt::format("Sign them on a trusted device: {} lock sign {}\n", kProgramName, joined(s.waiting, " "));
  } else {
    out << "\nEvery device is signed.\n";
  }
  std::vector<std::string> old;
  for (const auto& m : s.machines) {
    if (!m.enforces) old.push_back(fmt::format("{} ({})", esc(m.name), esc(m.clientVersion)));
  }
  if (!old.empty()) {
    out << fmt::format("\nThese run a version before {} and connect to every device, signed or not, until they "
                       "update: {}\n",
                       esc(s.minVersion), fmt::join(old, ", "));
  }
}

errors::Expected<void> lockStatus(Env& env) {
  auto s = getStatus(env);
  if (!s) return std::unexpected(s.error());
  std::ostream& out = env.out;
  if (!s->enabled) {
    out << (s->disabled ? "Device signing is off (it was turned off with a disablement secret).\n"
                        : "Device signing is off: your devices connect to every device in the workspace.\n");
    out << fmt::format("This device's lock key: {}\n", esc(s->key));
    out << fmt::format("Turn it on with `{} lock init` (as an administrator) on one of your own computers.\n",
                       kProgramName);
    return {};
  }
  out << "Device signing is on: your devices only connect to devices a trusted device signed.\n";
  out << fmt::format("This device's lock key: {} ({})\n", esc(s->key), s->keyTrusted ? "trusted" : "not trusted");
  if (s->behind) {
    out << fmt::format("This device hasn't taken the workspace's latest change yet (`{} status` says if it refused "
                       "one).\n",
                       kProgramName);
  }
  if (!s->selfSigned) {
    out << fmt::format("This device isn't signed yet: locked devices won't connect to it. On a trusted device, "
                       "run:\n  {} lock sign {}\n",
                       kProgramName, s->selfName.empty() ? "<this device's name>" : esc(s->selfName));
  }
  out << "\nTrusted keys:\n";
  for (const auto& k : s->trusted) {
    out << fmt::format("  {}  {}\n", esc(k.key),
                       k.machine.empty() ? fmt::format("a device not in this list (or one before {})", esc(s->minVersion))
                                         : esc(k.machine));
  }
  printMachines(out, *s);
  return {};
}

errors::Expected<void> lockInit(Env& env, const std::vector<std::string>& keys, bool yes) {
  auto s = getStatus(env);
  if (!s) return std::unexpected(s.error());
  if (s->enabled) {
    return errors::Fail("device signing is already on in this workspace (`{} lock status`)", kProgramName);
  }
  std::ostream& out = env.out;
  out << "Device signing: your devices will only connect to devices a trusted device signed.\n";
  out << fmt::format("This device's lock key becomes the first trusted one: {}\n", esc(s->key));
  for (const auto& k : keys) out << fmt::format("Also trusted: {}\n", esc(k));
  out << "\nThese devices will be signed now, as they are:\n";
  // What is shown is what gets signed: a device that joins meanwhile waits
  // for `lock sign`.
  std::vector<std::string> chosen;
  for (const auto& m : s->machines) {
    std::string note;
    if (m.shared) note += " (shared with you)";
    if (!m.enforces) {
      note += fmt::format(" (runs {}: connects to every device until it updates to {})", esc(m.clientVersion),
                          esc(s->minVersion));
    }
    out << fmt::format("  {}{}\n", esc(m.name), note);
    chosen.push_back(m.id);
  }
  if (!yes) {
    out << "\nSign them and turn device signing on? [y/N] ";
    out.flush();
    std::string line;
    std::istream& in = env.in != nullptr ? *env.in : std::cin;
    if (!std::getline(in, line)) line.clear();
    std::string answer(text::TrimSpace(line));
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    if (answer != "y" && answer != "yes") return errors::Fail("nothing changed");
  }
  auto r = env.api.Lock({.action = "init", .keys = keys, .machines = chosen});
  if (!r) return std::unexpected(r.error());
  out << fmt::format("\nDevice signing is on. Signed: {}.\n", joined(r->signedDevices, ", "));
  if (!r->secrets.empty()) {
    out << "\nYour disablement secrets, shown only this once. Keep them somewhere safe and apart (a password "
           "manager, a printout):\n\n";
    for (const auto& secret : r->secrets) out << "  " << esc(secret) << "\n";
    out << fmt::format("\nIf every trusted device is lost, any device turns device signing off with one:\n  {} lock "
                       "disable <secret>\n",
                       kProgramName);
  }
  out << fmt::format("\nA new device joins unsigned: sign it here with `{} lock sign <name>`.\n", kProgramName);
  out << fmt::format("Add another trusted device (so losing this one isn't a problem): run `{0} lock status` there "
                     "for its key, then `{0} lock add <key>` here.\n",
                     kProgramName);
  if (!r->error.empty()) return errors::Fail("{}", r->error);
  return {};
}

}  // namespace

errors::Expected<void> lockCmd(Env& env, const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (sub == "status") {
    if (!rest.empty()) return usage();
    return lockStatus(env);
  }
  if (sub == "init") {
    Flags f(env, "lock init");
    bool* yes = f.fs.Bool("yes", false, "don't ask before signing every device");
    if (auto r = f.fs.Parse(rest); !r) return r;
    if (!root(env)) return needsSudo("init");
    return lockInit(env, f.fs.Args(), *yes);
  }
  if (sub == "add" || sub == "remove") {
    if (rest.empty()) return usage();
    if (!root(env)) return needsSudo(sub + " " + fmt::format("{}", fmt::join(rest, " ")));
    auto r = env.api.Lock({.action = sub, .keys = rest});
    if (!r) return std::unexpected(r.error());
    if (sub == "add") {
      env.out << fmt::format("Trusted: {}. That device can now sign devices and change who's trusted.\n",
                             joined(rest, ", "));
      return {};
    }
    env.out << fmt::format("No longer trusted: {}.\n", joined(rest, ", "));
    if (!r->unsignedDevices.empty()) {
      env.out << fmt::format("These devices were signed with it and now need signing again, or no locked device "
                             "connects to them:\n  {} lock sign {}\n",
                             kProgramName, joined(r->unsignedDevices, " "));
    }
    return {};
  }
  if (sub == "sign") {
    if (rest.empty()) return usage();
    if (!root(env)) return needsSudo("sign " + fmt::format("{}", fmt::join(rest, " ")));
    auto r = env.api.Lock({.action = "sign", .machines = rest});
    if (!r) return std::unexpected(r.error());
    if (!r->signedDevices.empty()) {
      env.out << fmt::format("Signed: {}. Your devices connect to them within a few seconds.\n",
                             joined(r->signedDevices, ", "));
    }
    return {};
  }
  if (sub == "disable") {
    if (rest.size() != 1) return usage();
    if (!root(env)) return needsSudo("disable <secret>");
    auto r = env.api.Lock({.action = "disable", .secret = rest[0]});
    if (!r) return std::unexpected(r.error());
    env.out << "Device signing is off: your devices connect to every device in the workspace again. That secret "
               "won't work again.\n";
    return {};
  }
  return usage();
}

}  // namespace qm::corvale
