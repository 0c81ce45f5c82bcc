#include "internal/daemon/localapi/api.h"

#include <algorithm>
#include <cctype>

namespace qm::daemon {

std::string RootTokenPath(std::string_view tokenFile) {
  auto slash = tokenFile.rfind('/');
  if (slash == std::string_view::npos) return "localapi.root-token";
  return std::string(tokenFile.substr(0, slash == 0 ? 1 : slash)) + (slash == 0 ? "" : "/") + "localapi.root-token";
}

std::string DashboardURL(std::string_view server) {
  auto sep = server.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(server.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto end = server.find_first_of("/?#", sep + 3);
  std::string_view origin = server.substr(0, end);
  if ((scheme != "https" && scheme != "http") || origin.size() == sep + 3) return {};
  for (unsigned char c : origin)
    if (c <= 0x20 || c == 0x7f) return {};
  return scheme + std::string(origin.substr(sep)) + "/dashboard";
}

}  // namespace qm::daemon
