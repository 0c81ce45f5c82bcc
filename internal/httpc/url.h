// Where to dial for an "http" or "https" URL whose connection is taken over
// after an upgrade (relay, terminal): the host without brackets, the port or
// the scheme's default, the Host header as written, and the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::httpc {

struct DialAddress {
  bool tls = false;
  std::string host;        // without brackets
  std::uint16_t port = 0;  // the URL's, or 80 / 443
  std::string hostHeader;  // the URL's host part as written, with its port if given
  std::string path;        // as given; "/" when the URL has none
};

// None when the text is not such a URL: another scheme, no authority in the
// text itself ("https:///x" has none, though URL parsers read "x" as host),
// an empty host, a port that is not a number up to 65535, or a NUL byte.
std::optional<DialAddress> ParseDialURL(std::string_view url);

}  // namespace qm::httpc
