#include "internal/osnet/osnet.h"

namespace qm::osnet {

using netaddr::Addr;
using netaddr::Prefix;

namespace {

const char* opName(RouteOp op) {
  switch (op) {
    case RouteOp::Add:
      return "add";
    case RouteOp::Change:
      return "change";
    case RouteOp::Delete:
      return "delete";
  }
  return "add";
}

}  // namespace

errors::Expected<void> Darwin::run(std::vector<std::string> argv) {
  command::Options opts;
  opts.mergeStderr = true;
  auto r = runner_.Run(ctx_, argv, opts);
  if (!r) return std::unexpected(r.error());
  return {};
}

errors::Expected<void> Darwin::setTUNAddress(const std::string& iface, Prefix prefix, int mtu) {
  std::string a = prefix.addr().String();
  return run({"ifconfig", iface, "inet", a, a, "netmask", "255.255.255.255", "mtu", std::to_string(mtu), "up"});
}

errors::Expected<void> Darwin::addTUNAddr(const std::string& iface, Addr addr) {
  std::string a = addr.String();
  return run({"ifconfig", iface, "inet", a, a, "netmask", "255.255.255.255", "alias"});
}

void Darwin::delTUNAddr(const std::string& iface, Addr addr) {
  (void)run({"ifconfig", iface, "inet", addr.String(), "-alias"});
}

errors::Expected<void> Darwin::route(RouteOp op, Prefix prefix, const std::string& iface) {
  std::vector<std::string> argv = {"route", "-q", "-n", opName(op)};
  argv.push_back(prefix.IsValid() && !prefix.addr().Is4() ? "-inet6" : "-inet");
  if (prefix.IsSingleIP()) {
    argv.push_back("-host");
    argv.push_back(prefix.addr().String());
  } else {
    argv.push_back("-net");
    argv.push_back(prefix.String());
  }
  argv.push_back("-interface");
  argv.push_back(iface);
  return run(std::move(argv));
}

errors::Expected<void> Darwin::hostRoute(RouteOp op, Addr addr, const DefaultRoute& via) {
  std::vector<std::string> argv = {"route", "-q", "-n", opName(op), "-inet", "-host", addr.String()};
  if (op != RouteOp::Delete) {
    if (!via.gateway.empty()) {
      argv.push_back(via.gateway);
    } else {
      argv.push_back("-interface");
      argv.push_back(via.iface);
    }
  }
  return run(std::move(argv));
}

errors::Expected<DefaultRoute> Darwin::defaultGateway(const std::string& iface) {
  auto out = runner_.Run(ctx_, {"netstat", "-rn", "-f", "inet"});
  if (!out) {
    // The program's own error, without the command line around it.
    const errors::Error* cause = out.error().cause();
    return errors::Fail(cause != nullptr ? *cause : out.error());
  }
  auto r = parseNetstatDefault(out->out, iface);
  if (!r) return errors::Fail("no default route to keep the tunnel's own traffic on");
  return *r;
}

std::vector<rawListen> Darwin::listListening() {
  auto out = runner_.Run(ctx_, {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"});
  if (!out) return {};
  return parseLsofListen(out->out);
}

}  // namespace qm::osnet
