#include "internal/daemon/localapi/api.h"

namespace qm::daemon {

std::string RootTokenPath(std::string_view tokenFile) {
  auto slash = tokenFile.rfind('/');
  if (slash == std::string_view::npos) return "localapi.root-token";
  return std::string(tokenFile.substr(0, slash == 0 ? 1 : slash)) + (slash == 0 ? "" : "/") + "localapi.root-token";
}

}  // namespace qm::daemon
