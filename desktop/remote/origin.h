// Who may talk to the remote-control host's peer listener from a browser.
//
// A web page elsewhere can point a DNS name of its own at this machine's
// mesh address (DNS rebinding) and then send requests whose Host and Origin
// both carry that name. So every request must name this machine in its Host
// header (its mesh address or a DNS name of its certificate, with the
// listener's port or none), and the websocket upgrade must come from the
// desktop app's own web view or from a page this host served under the very
// name and port the request uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::remote {

// The names a request may use for this machine: the mesh IPv4 address, the
// certificate's DNS names, and "127.0.0.1" and "localhost" while this
// machine may view itself. Compared without letter case and final dot.
bool HostIsThisMachine(std::string_view hostHeader, const std::vector<std::string>& names, uint16_t port);

// The desktop app's web view: the host name under which it loads its pages
// and its own URL scheme.
struct WebView {
  std::string host;
  std::string scheme;
};

// The origin check of the websocket upgrade: the Origin must parse as a URL
// and either belong to the web view (its page host, or its scheme), or be an
// "http" or "https" origin whose host and port equal the Host header. A
// missing Origin is refused.
bool OriginAllowed(std::string_view origin, std::string_view hostHeader, const WebView& webView);

}  // namespace qm::remote
