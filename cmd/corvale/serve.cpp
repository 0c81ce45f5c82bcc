// The serve command: publishing local TCP services to the network, through
// the service when it runs, else on serve.json in the state directory.
#include <fmt/format.h>

#include <ostream>

#include "cmd/corvale/commands.h"
#include "internal/cli/align.h"
#include "internal/client/records/state.h"
#include "internal/client/serve/config.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace qm::corvale {

namespace {

constexpr std::string_view kServeUsage =
    "Usage:\n"
    "  corvale serve --service=svc:NAME --tcp=PORT TARGET   (TARGET: a local port or host:port)\n"
    "  corvale serve --service=svc:NAME --tcp=PORT off\n"
    "  corvale serve status\n\n";

void printServeUsage(const cli::FlagSet& fs) {
  const std::string to = std::string(version::kProgramName) + " ";
  std::string text(kServeUsage);
  for (std::size_t pos = 0; (pos = text.find("corvale ", pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, 8, to);
  }
  fs.Output() << text;
  fs.PrintDefaults();
}

// The entries of a {"entries": [...]} answer of the service.
errors::Expected<std::vector<client::ServeEntry>> decodeEntries(const errors::Expected<jsonx::Raw>& raw) {
  if (!raw) return std::unexpected(raw.error());
  client::ServeConfig cfg;
  if (auto r = jsonx::Unmarshal(raw->text, cfg); !r) return std::unexpected(r.error());
  return cfg.entries;
}

}  // namespace

errors::Expected<void> printServe(std::ostream& out, const std::vector<client::ServeEntry>& entries) {
  if (entries.empty()) {
    out << fmt::format("This machine serves nothing. Example: {} serve --service=svc:web --tcp=443 127.0.0.1:8080\n",
                       version::kProgramName);
  } else {
    std::string table = "SERVICE\tPORT\tTARGET\n";
    for (const auto& e : entries) {
      table += cli::Row({"svc:" + e.service, std::to_string(e.port), e.target});
    }
    out << cli::AlignColumns(table);
  }
  out.flush();
  if (!out) return errors::Fail("write output");
  return {};
}

errors::Expected<void> serveCmd(Env& env, const std::vector<std::string>& args) {
  Flags f(env, "serve");
  std::string* stateDir = f.fs.String("state-dir", client::DefaultStateDir(),
                                      "where keys and the node token are stored (when no service is running)");
  std::string* service = f.fs.String("service", "", "service name, e.g. svc:web");
  std::int64_t* tcp = f.fs.Int("tcp", 0, "service port, e.g. 443");
  f.fs.SetUsage([&fs = f.fs] { printServeUsage(fs); });
  if (auto r = f.fs.Parse(args); !r) return r;
  const auto& rest = f.fs.Args();

  bool statusForm = (rest.size() == 1 && rest[0] == "status") || (rest.empty() && service->empty());
  bool changeForm = !service->empty() && *tcp != 0 && rest.size() == 1;
  if (!statusForm && !changeForm) {
    printServeUsage(f.fs);
    return errors::Fail("need --service, --tcp and a target (or off)");
  }
  bool via = useDaemon(env, f.fs, {"state-dir"});
  if (statusForm) {
    errors::Expected<std::vector<client::ServeEntry>> entries;
    if (via) {
      entries = decodeEntries(env.api.ServeStatus());
    } else {
      auto loaded = client::LoadServeConfig(*stateDir);
      if (loaded.error) return std::unexpected(*loaded.error);
      entries = std::move(loaded.entries);
    }
    if (!entries) return std::unexpected(entries.error());
    return printServe(env.out, *entries);
  }

  const std::string& target = rest[0];
  bool remove = target == "off";
  // A number beyond any port stays one: validation refuses it as such.
  int port = *tcp < 0 || *tcp > 65535 ? -1 : static_cast<int>(*tcp);
  errors::Expected<std::vector<client::ServeEntry>> entries;
  if (via) {
    daemon::ServeRequest req{*service, port, remove ? std::string() : target, remove};
    entries = decodeEntries(env.api.Serve(req));
  } else {
    entries = client::ApplyServe(*stateDir, *service, port, remove ? std::string() : target, remove);
  }
  if (!entries) return std::unexpected(entries.error());
  if (!remove) {
    std::string_view name = *service;
    if (name.size() > 4 && name.starts_with("svc:")) name.remove_prefix(4);
    env.out << fmt::format(
        "Serving svc:{} on port {} from {}.\nIf this machine isn't an approved host yet, approve it in the dashboard "
        "under Services.\n\n",
        text::Escaped(name), *tcp, text::Escaped(target));
  }
  return printServe(env.out, *entries);
}

}  // namespace qm::corvale
