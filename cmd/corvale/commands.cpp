#include "cmd/corvale/commands.h"

#include <fmt/format.h>

#include "internal/client/login.h"
#include "internal/client/records/state.h"

namespace qm::corvale {

namespace {

errors::Expected<void> unavailable(std::string_view command) {
  return errors::Fail("the {} command isn't available in this build yet", command);
}

}  // namespace

CommonFlags commonFlags(cli::FlagSet& fs) {
  return {fs.String("state-dir", client::DefaultStateDir(), "where keys and the node token are stored"),
          fs.Bool("config-only", false,
                  "write the WireGuard config file but don't touch the tunnel (no admin rights needed)")};
}

DaemonFlags daemonFlags(cli::FlagSet& fs) {
  return {fs.String("state-dir", client::DefaultStateDir(), "where keys and the node token are stored"),
          fs.String("listen", "127.0.0.1:41113", "local API address (localhost only)"),
          fs.String("token-file", "/var/run/corvale/localapi.token", "where the local API token is written for the GUI"),
          fs.Bool("app-receives", false,
                  "the signed-in user's desktop app takes clipboard copies and files from your other devices; the "
                  "service doesn't")};
}

std::string* engineFlag(cli::FlagSet& fs) {
  return fs.String("engine", "userspace",
                   "\"userspace\": built-in WireGuard with NAT traversal and relay fallback; \"system\": the OS's "
                   "WireGuard (wg-quick / WireGuard for Windows), direct connections only");
}

UpFlags upFlags(Env& env, cli::FlagSet& fs) {
  UpFlags f;
  f.common = commonFlags(fs);
  f.server = fs.String("server", env.getenv("CORVALE_SERVER"),
                       client::defaultServerURL().empty()
                           ? std::string("coordination server URL (or $CORVALE_SERVER)")
                           : fmt::format("coordination server URL (or $CORVALE_SERVER; default {})",
                                         client::defaultServerURL()));
  f.authKey = fs.String("auth-key", env.getenv("CORVALE_AUTH_KEY"),
                        "auth key from the dashboard (or $CORVALE_AUTH_KEY); without one, log in through the browser");
  // The key taken from the environment is a secret: never print it.
  fs.HideDefault("auth-key");
  f.hostname = fs.String("hostname", "", "name to register with (default: this machine's hostname)");
  f.interface = fs.String("interface", "", "WireGuard interface name (default quillmere0)");
  f.port = fs.Int("port", 0, fmt::format("WireGuard listen port (default {})", client::kDefaultListenPort));
  f.engine = engineFlag(fs);
  return f;
}

Handler notYet(std::string command) {
  return [command](Env&, const std::vector<std::string>&) { return unavailable(command); };
}

}  // namespace qm::corvale
