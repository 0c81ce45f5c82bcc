#include "internal/client/engine/listening.h"

#include <unistd.h>

#include <algorithm>
#include <map>

namespace qm::client {

namespace {

int rank(const std::string& scope) {
  if (scope == "all") return 4;
  if (scope == "corvale") return 3;
  if (scope == "other") return 2;
  return 1;
}

bool meshReachable(const Listening& l) { return l.scope == "all" || l.scope == "corvale"; }

}  // namespace

std::pair<std::string, std::string> scopeOf(netaddr::Addr addr, std::optional<netaddr::Addr> mesh) {
  addr = addr.Unmap();
  if (addr.IsUnspecified()) return {"all", ""};
  if (addr.IsLoopback()) return {"local", ""};
  if (mesh && mesh->IsValid() && mesh->Unmap() == addr) return {"corvale", ""};
  return {"other", addr.String()};
}

std::vector<Listening> classifyListening(const std::vector<osnet::rawListen>& sockets, int ownPid,
                                         std::optional<netaddr::Addr> mesh) {
  std::map<int, Listening> byPort;
  for (const osnet::rawListen& s : sockets) {
    if (s.pid == ownPid || s.port < 1 || s.port > 65535 || !s.addr.IsValid()) continue;
    auto [scope, bind] = scopeOf(s.addr, mesh);
    std::string process = s.process;
    if (process.size() >= 4 && process.ends_with(".exe")) process.resize(process.size() - 4);
    if (process.size() > 64) process.resize(64);
    Listening l{"tcp", s.port, std::move(process), std::move(scope), std::move(bind)};
    auto it = byPort.find(s.port);
    if (it == byPort.end()) {
      byPort.emplace(s.port, std::move(l));
    } else if (rank(l.scope) > rank(it->second.scope)) {
      if (l.process.empty()) l.process = it->second.process;
      it->second = std::move(l);
    }
  }
  std::vector<Listening> out;
  out.reserve(byPort.size());
  for (auto& [port, l] : byPort) out.push_back(std::move(l));
  // byPort gave them by port; the stable partition keeps that within each group.
  std::stable_partition(out.begin(), out.end(), meshReachable);
  if (out.size() > kMaxListening) out.resize(kMaxListening);
  std::sort(out.begin(), out.end(), [](const Listening& a, const Listening& b) { return a.port < b.port; });
  return out;
}

std::vector<Listening> discoverListening(osnet::Net& net, std::optional<netaddr::Addr> mesh) {
  return classifyListening(net.listListening(), static_cast<int>(::getpid()), mesh);
}

}  // namespace qm::client
