#include "internal/client/records/addrplan.h"

#include <algorithm>

namespace qm::client {

std::optional<std::vector<std::string>> localEndpoints(const std::vector<netaddr::Prefix>& localNets, int port) {
  if (localNets.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const netaddr::Prefix& p : localNets) out.push_back(p.addr().String() + ":" + std::to_string(port));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace qm::client
