#include "internal/peergate/peergate.h"

#include <algorithm>

namespace qm::peergate {

netio::Response PlainAnswer(int status, std::string_view text) {
  netio::Response r(status);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

netio::Admission Refuse(netio::Response r) {
  netio::Admission a;
  a.refuse = std::move(r);
  return a;
}

std::string HostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    return std::string(addr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  if (std::count(addr.begin(), addr.end(), ':') == 1) return std::string(addr.substr(0, addr.find(':')));
  return std::string(addr);
}

std::optional<netio::Response> PostTo(const netio::Request& head, std::initializer_list<std::string_view> paths) {
  if (std::find(paths.begin(), paths.end(), head.Path()) == paths.end()) return PlainAnswer(404, "404 page not found");
  if (head.method != "POST") {
    auto r = PlainAnswer(405, "Method Not Allowed");
    r.Set("Allow", "POST");
    return r;
  }
  return std::nullopt;
}

std::optional<netio::Response> SameMachine(const netio::Request& head, std::string_view ownHost) {
  if (!head.Get("Origin").empty()) return PlainAnswer(403, "browsers can't send here");
  std::string_view host = head.Get("Host");
  if (ownHost.empty() || host.empty() || HostOf(host) != ownHost) {
    return PlainAnswer(403, "this isn't that machine's address");
  }
  return std::nullopt;
}

netio::ServerOptions ServerOptions(std::size_t maxConnections, netio::HeadHook onHead, logger::Logf logf) {
  netio::ServerOptions so;
  so.readHeaderTimeout = kHeaderTimeout;
  so.readBodyTimeout = kBodyTimeout;
  so.streamIdleTimeout = kStreamIdleTimeout;
  so.maxConnections = maxConnections;
  so.maxPerSource = std::max<std::size_t>(8, maxConnections / 4);
  so.onHead = std::move(onHead);
  so.logf = std::move(logf);
  return so;
}

netio::SniffOptions SniffOptions(logger::Logf logf) {
  netio::SniffOptions sn;
  sn.firstByteTimeout = kHeaderTimeout;
  sn.maxPending = 256;
  sn.maxPendingPerSource = 32;
  sn.logf = std::move(logf);
  return sn;
}

}  // namespace qm::peergate
