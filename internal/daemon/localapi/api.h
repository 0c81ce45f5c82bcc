// Where the service's local API is found and how a caller proves itself:
// the address, the token files and the headers that carry the tokens.
#pragma once

#include <string>
#include <string_view>

namespace qm::daemon {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:41113";
inline constexpr std::string_view kDefaultTokenFile = "/var/run/corvale/localapi.token";
inline constexpr std::string_view kTokenHeader = "X-Corvale-Token";
inline constexpr std::string_view kRootTokenHeader = "X-Corvale-Root-Token";

// The root-token file beside the token file.
std::string RootTokenPath(std::string_view tokenFile);

// The admin console of a coordination server: "/dashboard" at the origin of
// its address (http or https); empty for anything else.
std::string DashboardURL(std::string_view serverURL);

}  // namespace qm::daemon
